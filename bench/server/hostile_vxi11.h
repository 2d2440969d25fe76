// VXI-11 clients that try to hold tavlo-scpid, for the soak: lock holders that go silent (the server's idle limit
// must end their links and the lock with them), one connection flooding links up to its address's limit, 1 MiB
// records from eight connections at once; beside them a well-behaved link whose every request (a query, and a switch-off) must be answered.
#pragma once

#include "hostile_clients.h"
#include "vxi11_link.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The VXI-11 attackers' own address, apart from the other hostile clients' and the well-behaved ones'.
inline constexpr const char *kVxi11Attacker = "127.0.0.3";

struct HostileVxi11Counts {
    std::atomic<long> stalled_holders{0}, flooded_links{0}, big_records{0}, good_requests{0}, good_failures{0};
    std::atomic<bool> failure_noted{false};
    std::string first_failure;  // written once, by the first failure
};

class HostileVxi11 {
public:
    HostileVxi11(int core_port, HostileVxi11Counts &counts) : counts_(counts) {
        // The well-behaved link first, as a controller that was there before the attack.
        good_ = std::make_unique<Vxi11Link>(core_port);
        threads_.emplace_back([=, this] { stalled_holder(core_port); });
        threads_.emplace_back([=, this] { link_flood(core_port); });
        for (int i = 0; i < 8; ++i) threads_.emplace_back([=, this] { big_records(core_port); });
        threads_.emplace_back([this] { well_behaved(); });
    }
    ~HostileVxi11() {
        stop_ = true;
        for (auto &t : threads_) t.join();
    }

private:
    void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // Takes the lock with its link, then says nothing until the server ends the link (its idle limit).
    void stalled_holder(int port) {
        while (!stop_) {
            try {
                Vxi11Link holder(port, kVxi11Attacker, true, 10000);
                ++counts_.stalled_holders;
                char byte;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!stop_ && std::chrono::steady_clock::now() < until &&
                       recv(holder.fd(), &byte, 1, MSG_DONTWAIT) != 0)
                    pause(100);
            } catch (const std::exception &) {
                pause(100);  // refused or closed: again
            }
        }
    }

    // Creates links on one connection until the server refuses one; closing the connection ends them all.
    void link_flood(int port) {
        while (!stop_) {
            try {
                Vxi11Link flood(port, kVxi11Attacker);
                ++counts_.flooded_links;
                while (!stop_ && flood.another() == 0) ++counts_.flooded_links;
            } catch (const std::exception &) {
            }
            pause(200);
        }
    }

    // Sends a record mark announcing 1 MiB and the MiB itself in pieces, then closes: eight at once hold 8 MiB
    // in the server's buffers unless their shared budget stops them.
    void big_records(int port) {
        const std::string piece(64 * 1024, '\x5a');
        while (!stop_) {
            int fd = connect_to(port, kVxi11Attacker);
            if (fd < 0) {
                pause(100);
                continue;
            }
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            uint32_t mark = htonl(0x80000000u | (1u << 20));
            if (::send(fd, &mark, 4, MSG_NOSIGNAL) == 4) {
                size_t sent = 0;
                while (!stop_ && sent < (1u << 20) &&
                       ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size())) {
                    sent += piece.size();
                    pause(20);
                }
                ++counts_.big_records;
            }
            close(fd);
        }
    }

    void fail(const std::string &what) {
        ++counts_.good_failures;
        if (!counts_.failure_noted.exchange(true)) counts_.first_failure = what;
    }

    // *IDN? and a switch-off, each waiting for the lock as long as a silent holder can keep it.
    void well_behaved() {
        const unsigned long wait = 20000;
        while (!stop_) {
            auto began = std::chrono::steady_clock::now();
            try {
                ++counts_.good_requests;
                std::string reply;
                long e = good_->write("*IDN?\n", Vxi11Link::kFlagEnd | Vxi11Link::kFlagWaitLock, wait);
                if (e == 0) e = good_->read(reply, Vxi11Link::kFlagWaitLock, wait);
                if (e != 0 || reply.rfind("TAVLO,", 0) != 0)
                    fail("*IDN? -> error " + std::to_string(e) + " \"" + reply + "\"");
                ++counts_.good_requests;
                e = good_->write("POW:STAT OFF,(@1);:SYST:ERR?\n", Vxi11Link::kFlagEnd | Vxi11Link::kFlagWaitLock,
                                 wait);
                if (e == 0) e = good_->read(reply, Vxi11Link::kFlagWaitLock, wait);
                if (e != 0 || reply != "0,\"No error\"\n")
                    fail("POW:STAT OFF -> error " + std::to_string(e) + " \"" + reply + "\"");
            } catch (const std::exception &x) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                fail(std::string("well-behaved link: ") + x.what() + " after " + std::to_string(ms.count()) + " ms");
                return;  // its connection is gone: every later request would fail the same way
            }
            pause(50);
        }
    }

    HostileVxi11Counts &counts_;
    std::unique_ptr<Vxi11Link> good_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace bench
