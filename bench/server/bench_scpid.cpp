// tavlo-scpid against a minimal echo server on the same loopback, in one run:
// the *IDN? round trip of one client (goal: at most 1.5x the echo's), and the
// aggregate queries per second of 64 lockstep clients (goal: at least 70% of
// the echo's with 64 clients).
//
//   bench_scpid [--seconds S]     S seconds per measurement (default 3)
#include "scpid_process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// The floor: a process of its own, as tavlo-scpid is, with one thread and
// one event loop, every byte sent back as it came.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        pid_ = fork();
        if (pid_ == 0) {
            accept();
            io_.run();
            _exit(0);
        }
        acceptor_.close();
    }
    ~EchoServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : socket(std::move(s)) {}
        void read() {
            socket.async_read_some(boost::asio::buffer(data), [self = shared_from_this()](auto ec, size_t n) {
                if (ec) return;
                boost::asio::async_write(self->socket, boost::asio::buffer(self->data, n), [self](auto ec2, size_t) {
                    if (!ec2) self->read();
                });
            });
        }
        tcp::socket socket;
        std::array<char, 16384> data;
    };
    void accept() {
        acceptor_.async_accept([this](auto ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->read();
            }
            accept();
        });
    }
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Round trips of one client for about `seconds`: mean microseconds.
double round_trip_us(int port, double seconds) {
    bench::LineClient c(port);
    for (int i = 0; i < 1000; ++i) c.send("*IDN?\n"), c.line();
    long n = 0;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        for (int i = 0; i < 100; ++i) c.send("*IDN?\n"), c.line();
        n += 100;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(n);
}

// Queries per second of `clients` lockstep clients together.
double lockstep_qps(int port, int clients, double seconds) {
    std::atomic<long> total{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            bench::LineClient c(port);
            c.send("*IDN?\n");
            c.line();
            while (!go) std::this_thread::yield();
            long n = 0;
            for (; !stop; ++n) {
                c.send("*IDN?\n");
                c.line();
            }
            total += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto &t : threads) t.join();
    return double(total) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[++i]);
    EchoServer echo;
    bench::ScpidProcess scpid({"--max-clients", "100", "--max-per-address", "100"});

    // Interleaved, so a change in the machine's load hits both alike.
    double echo_us = 0, scpid_us = 0;
    for (int round = 0; round < 3; ++round) {
        echo_us += round_trip_us(echo.port(), seconds / 3);
        scpid_us += round_trip_us(scpid.port, seconds / 3);
    }
    echo_us /= 3, scpid_us /= 3;
    double echo_qps = lockstep_qps(echo.port(), 64, seconds);
    double scpid_qps = lockstep_qps(scpid.port, 64, seconds);
    double echo_qps2 = lockstep_qps(echo.port(), 64, seconds);
    double scpid_qps2 = lockstep_qps(scpid.port, 64, seconds);
    echo_qps = (echo_qps + echo_qps2) / 2;
    scpid_qps = (scpid_qps + scpid_qps2) / 2;

    double ratio = scpid_us / echo_us, share = scpid_qps / echo_qps;
    std::printf("*IDN? round trip, 1 client: echo %.1f us, tavlo-scpid %.1f us: %.2fx (goal <= 1.5x) %s\n", echo_us,
                scpid_us, ratio, ratio <= 1.5 ? "met" : "MISSED");
    std::printf("64 lockstep clients: echo %.0f q/s, tavlo-scpid %.0f q/s: %.0f%% (goal >= 70%%) %s\n", echo_qps,
                scpid_qps, 100 * share, share >= 0.7 ? "met" : "MISSED");
    return ratio <= 1.5 && share >= 0.7 ? 0 : 1;
}
