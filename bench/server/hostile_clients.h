// Clients that try to take tavlo-scpid down or hold it, for the soak: requests with bytes that are not UTF-8
// and rebound Host names, slowloris connections trickling their headers, SCPI lines of 60 KB of costly
// queries, SCPI clients that never read; beside them, well-behaved GET /api/board requests that must all
// succeed.
#pragma once

#include "scpid_process.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A raw TCP connection to 127.0.0.1 from the address from (nullptr: the system's choice), its replies awaited at
// most 5 s; -1 when it cannot be made.
inline int connect_to(int port, const char *from = nullptr) {
    int fd = connect_loopback(port, from);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The hostile clients' own address: the server's limits per address keep them from the others' places.
inline constexpr const char *kAttacker = "127.0.0.2";

// Sends request on a new connection from the address from and returns the status code of the answer (0: none).
inline int http_status(int port, const std::string &request, const char *from = nullptr) {
    int fd = connect_to(port, from);
    if (fd < 0) return 0;
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        ssize_t n;
        while (answer.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, size_t(n));
    }
    close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

struct HostileCounts {
    std::atomic<long> good_requests{0}, good_failures{0}, triggers{0}, trickle_connections{0}, heavy_lines{0},
        deaf_connections{0};
};

class HostileClients {
public:
    HostileClients(int scpi_port, int http_port, HostileCounts &counts) : counts_(counts) {
        threads_.emplace_back([=, this] { triggers(http_port); });
        threads_.emplace_back([=, this] { slowloris(http_port, 70); });
        threads_.emplace_back([=, this] { heavy_lines(scpi_port); });
        threads_.emplace_back([=, this] { never_reading(scpi_port); });
        threads_.emplace_back([=, this] { well_behaved(http_port); });
    }
    ~HostileClients() {
        stop_ = true;
        for (auto &t : threads_) t.join();
    }

private:
    void triggers(int port) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string body = "{\"kind\":\"analog\",\"channel\":1,\"name\":\"\xff\",\"value\":1}";
        const std::string requests[] = {
            "GET /\xff HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
            "POST /api/set HTTP/1.1\r\n" + host +
                "Origin: http://\xfe\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
            "POST /api/set HTTP/1.1\r\n" + host +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n",
            "GARBAGE\r\n\r\n",
        };
        while (!stop_) {
            for (const std::string &r : requests) http_status(port, r, kAttacker);
            ++counts_.triggers;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Connections that send a byte of their header now and then; one the server closes is opened again.
    void slowloris(int port, size_t count) {
        std::vector<int> fds;
        while (!stop_) {
            while (fds.size() < count) {
                int fd = connect_to(port, kAttacker);
                if (fd < 0) break;
                ++counts_.trickle_connections;
                fds.push_back(fd);
            }
            for (int &fd : fds)
                if (::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(fd);
                    fd = -1;
                }
            std::erase(fds, -1);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int fd : fds) close(fd);
    }

    void heavy_lines(int port) {
        std::string unit = "ANAL:VOLT? (@1:8);POW:VOLT? (@1:4);ROUT:CLOS? (@1:8);";
        std::string line;
        while (line.size() + unit.size() < 60000) line += unit;
        line.back() = '\n';
        while (!stop_) {
            int fd = connect_to(port, kAttacker);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // A server slowed down by the others must not hold this thread past the end of the run.
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::thread reader([fd] {
                char buf[65536];
                while (recv(fd, buf, sizeof buf, 0) > 0) {
                }
            });
            for (int i = 0; i < 20 && !stop_; ++i) {
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) break;
                ++counts_.heavy_lines;
            }
            shutdown(fd, SHUT_RDWR);
            reader.join();
            close(fd);
        }
    }

    // Sends queries and never reads: the server closes it at 1 MiB of unread replies; it comes back.
    void never_reading(int port) {
        std::string queries;
        for (int i = 0; i < 200; ++i) queries += "ANAL:VOLT? (@1:8)\n";
        while (!stop_) {
            int fd = connect_to(port, kAttacker);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ++counts_.deaf_connections;
            timeval tv{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stop_ && std::chrono::steady_clock::now() < until &&
                   ::send(fd, queries.data(), queries.size(), MSG_NOSIGNAL) > 0) {
            }
            close(fd);
        }
    }

    void well_behaved(int port) {
        const std::string request =
            "GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        while (!stop_) {
            ++counts_.good_requests;
            if (http_status(port, request) != 200) ++counts_.good_failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    HostileCounts &counts_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace bench
