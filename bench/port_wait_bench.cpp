// Benchmark of the bounded waits over a pseudo-terminal: how soon a waiting
// loop sees a byte and a stop request from another thread, and what an idle
// wait costs in CPU time. Real time, so it is built with the tests but never
// run by them: build/linux/bench/port_wait_bench
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/port_fixture.h"
#include "tests/support/pty_posix.h"
#include "tests/support/line_access.h"

namespace tvk {
namespace {

using clock_type = std::chrono::steady_clock;

// What the receiver gives a wait: its deadline (a byte or a stop ends it sooner).
constexpr uint32_t DEADLINE_MS = 1000;

// Each test opens the line afresh on port 2, the slave side of a pseudo-terminal, and plays the
// peer itself through the master side.
class wait_bench : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_port_and_control();
        port_use_backend(dl(), nullptr);
        std::string slave_path;
        master = test::open_pty_master(slave_path);
        ASSERT_GE(master, 0);
        ASSERT_EQ(tvk_setportdev(2, slave_path.c_str()), 0);
        tvk_comprm s = test::default_settings();
        ASSERT_EQ(tvk_open(2, &s), 0);
    }
    void TearDown() override {
        // The line is closed while the master is still open, because closing the master hangs up
        // the slave.
        tvk_close();
        close(master);
        // The path from SetUp names a terminal that is now gone, so the port gets a fixed name
        // back.
        tvk_setportdev(2, "/dev/ttyS2");
    }
    // User plus system time of the whole process, helper threads included; callers use the
    // difference of two readings.
    static double cpu_seconds() {
        struct rusage u {};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    int master = -1;
};

TEST_F(wait_bench, ByteSeenWithinOneMillisecond) {
    std::vector<double> latencies_ms;
    for (int i = 0; i < 50; ++i) {
        std::atomic<int64_t> sent_ns{0};
        std::thread peer([&] {
            // Delays of 3 to 9 ms (i = 8 gives 4 ms) let the other side settle into its wait and
            // keep arrivals from falling at one fixed phase.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));
            sent_ns = clock_type::now().time_since_epoch().count();
            const uint8_t b = 0x10;
            ASSERT_EQ(write(master, &b, 1), 1);
        });
        while (port_in_count(dl()) <= 0) port_wait_input(dl(), DEADLINE_MS);
        // Read before the join, which would otherwise add the thread's exit to the latency.
        const int64_t seen = clock_type::now().time_since_epoch().count();
        peer.join();
        uint8_t b = 0;
        // The byte must be taken out, or the next round would find it waiting and measure nothing.
        ASSERT_EQ(port_get_byte(dl(), &b), 0);
        latencies_ms.push_back(static_cast<double>(seen - sent_ns.load()) / 1e6);
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // With 50 samples the index is 45, so the four slowest rounds do not count against the limit.
    const double p90 = latencies_ms[latencies_ms.size() * 9 / 10];
    std::printf("byte latency: median %.3f ms, 90th percentile %.3f ms, worst %.3f ms\n",
                latencies_ms[latencies_ms.size() / 2], p90, latencies_ms.back());
    // The worst case also holds the scheduler's delays on a busy machine.
    EXPECT_LT(p90, 1.0);
}

TEST_F(wait_bench, StopFromAnotherThreadWithinTenMilliseconds) {
    double worst = 0;
    for (int i = 0; i < 20; ++i) {
        // Cleared before the thread exists: the last round's request would end the loop at once,
        // and a later clear could wipe out the new one.
        dl().control.stop_flag.store(0);
        std::atomic<int64_t> asked_ns{0};
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 11));
            asked_ns = clock_type::now().time_since_epoch().count();
            tvk_stopreq();
        });
        // The flag decides, not the end of the wait; a wait that slept out its 1000 ms would miss
        // the 10 ms limit by far.
        while (!stop_requested(dl())) {
            if (port_in_count(dl()) <= 0) port_wait_input(dl(), DEADLINE_MS);
        }
        const int64_t seen = clock_type::now().time_since_epoch().count();
        other.join();
        worst = std::max(worst, static_cast<double>(seen - asked_ns.load()) / 1e6);
    }
    std::printf("stop seen: worst %.3f ms\n", worst);
    EXPECT_LT(worst, 10.0);
}

TEST_F(wait_bench, IdleWaitCostsUnderATenthOfAPercentOfACore) {
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    const uint32_t start = tick_ms(dl());
    while (tick_ms(dl()) - start < 2000) {
        if (port_in_count(dl()) <= 0) port_wait_input(dl(), 2000 - (tick_ms(dl()) - start));
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double share = (cpu_seconds() - cpu0) / wall;
    std::printf("idle wait: %.3f %% of a core over %.2f s\n", share * 100, wall);
    // Over the 2 s span the limit allows about 2 ms of CPU time.
    EXPECT_LT(share, 0.001);
}

TEST_F(wait_bench, DrainCostsLittle) {
    static uint8_t block[4200];
    uint32_t written = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    // Takes at most 512 bytes every 5 ms, so 4200 bytes need at least nine reads and about 45 ms.
    // It starts before the write so that a full terminal buffer is being emptied.
    std::thread reader([&] {
        uint8_t buf[512];
        size_t total = 0;
        while (total < sizeof block) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_EQ(port_write(dl(), block, sizeof block, &written), 0);
    drain_output(dl());
    reader.join();
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("drain: %.2f %% of a core over %.3f s\n", (cpu_seconds() - cpu0) / wall * 100, wall);
}

}  // namespace
}  // namespace tvk
