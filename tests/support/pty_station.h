// Emulated stations on a real pseudo-terminal, run by a thread of their own
// on the real clock: the host opens the slave side through the library's
// termios backend (tvk_setportdev), the stations answer on the master side.
// A hook sees every unit on the line as it happens (the host's as the
// stations hear them, the stations' as they are written), so a test can act
// at a chosen point of an exchange from this other thread.
#pragma once

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/line_emulator.h"
#include "tests/support/pty_posix.h"

namespace tvk::test {

class pty_station {
public:
    enum class who { host, station };
    // Runs on the station thread for every unit, in line order.
    using unit_hook = std::function<void(who, const emu::unit &)>;

    pty_station() {
        master_ = open_pty_master(slave_);
        if (master_ >= 0) {
            // Raw from the start, so no byte is changed before the host sets it.
            const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            if (s >= 0 && tcgetattr(s, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(s, TCSANOW, &t);
            }
            if (s >= 0) ::close(s);
        }
    }
    ~pty_station() {
        stop();
        if (master_ >= 0) ::close(master_);
    }
    pty_station(const pty_station &) = delete;
    pty_station &operator=(const pty_station &) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string &device() const { return slave_; }
    emu::line_emulator &emu() { return emu_; }

    void set_hook(unit_hook h) {
        std::lock_guard<std::mutex> g(mu_);
        hook_ = std::move(h);
    }

    void start() {
        running_ = true;
        emu_.set_trace([this](const emu::trace_event &e) {
            if (e.dir == emu::direction::host_to_station) notify(who::host, e.u);
        });
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Work on the emulator (its configuration, its store) with the thread held.
    template <class F>
    auto with_emulator(F f) {
        std::lock_guard<std::mutex> g(mu_);
        return f(emu_);
    }

private:
    static uint32_t now_ms() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }
    void notify(who w, const emu::unit &u) {
        if (hook_) hook_(w, u);
    }
    void run() {
        std::vector<emu::out_chunk> pending;
        uint8_t buf[4096];
        while (running_) {
            int timeout = 5;
            {
                std::lock_guard<std::mutex> g(mu_);
                const uint32_t now = now_ms();
                for (emu::out_chunk &c : emu_.poll(now)) pending.push_back(std::move(c));
                std::stable_sort(pending.begin(), pending.end(), [](const emu::out_chunk &a, const emu::out_chunk &b) {
                    return static_cast<int32_t>(a.at_ms - b.at_ms) < 0;
                });
                while (!pending.empty() && static_cast<int32_t>(pending.front().at_ms - now) <= 0) {
                    const emu::bytes &d = pending.front().data;
                    size_t off = 0;
                    while (off < d.size()) {
                        const ssize_t n = ::write(master_, d.data() + off, d.size() - off);
                        if (n <= 0) break;
                        off += static_cast<size_t>(n);
                    }
                    emu::unit_decoder dec(0);
                    std::vector<emu::unit> units;
                    dec.feed(now, d, units);
                    dec.flush(now, units);
                    for (const emu::unit &u : units) notify(who::station, u);
                    pending.erase(pending.begin());
                }
                if (!pending.empty()) timeout = std::clamp(static_cast<int32_t>(pending.front().at_ms - now), 0, 5);
            }
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(mu_);
                    emu_.feed(now_ms(), buf, static_cast<size_t>(n));
                }
            } else if (p.revents & (POLLHUP | POLLERR)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no host on the line yet
            }
        }
    }

    int master_ = -1;
    std::string slave_;
    emu::line_emulator emu_;
    std::mutex mu_;
    unit_hook hook_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tvk::test
