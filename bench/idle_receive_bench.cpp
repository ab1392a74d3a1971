// Benchmark of the receiver over a pseudo-terminal through the POSIX port
// layer: the CPU time an idle 20 s receive costs, and how soon the receiver
// returns after the station's bytes were written on the other side.
//
//   idle_receive_bench [idle_seconds]   (default 20)
//
// The receiver raises RTS and waits 30 ms before every return (the host
// answers next), so the latency is reported both as measured and without
// that fixed lead.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "link/link.h"
#include "port/port.h"
#include "tarvik32.h"
#include "tests/support/pty_posix.h"
#include "tests/support/line_access.h"

namespace {

using steady = std::chrono::steady_clock;

double cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char **argv) {
    using namespace tvk;
    const int idle_s = argc > 1 ? atoi(argv[1]) : 20;

    std::string slave_path;
    const int master = test::open_pty_master(slave_path);
    if (master < 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    if (tvk_setportdev(0, slave_path.c_str()) != 0) return 1;
    // 9600 8N1; poll 100 ms; reply timeout idle_s / 2, so the receive
    // deadline outside the poll is idle_s.
    tvk_comprm settings{3, 0, 0, 1, 100, idle_s * 500, 0, 0, 0};
    if (idle_s * 500 < 500 || idle_s * 500 > 10000) {
        std::fprintf(stderr, "idle_seconds must be 1..20\n");
        return 1;
    }
    if (tvk_open(0, &settings) != 0) {
        std::fprintf(stderr, "tvk_open failed\n");
        return 1;
    }
    lk().link_state = ST_RCV_DATA;

    // ---- Idle receive: nothing arrives, the deadline passes.
    const double cpu0 = cpu_seconds();
    const auto t0 = steady::now();
    const uint8_t idle_event = receive_event(dl());
    const auto t1 = steady::now();
    const double cpu = cpu_seconds() - cpu0;
    const double wall_ms = ms_between(t0, t1);
    std::printf("idle receive: event %u after %.1f ms (deadline %d ms + 30 ms RTS lead)\n", idle_event, wall_ms,
                idle_s * 1000);
    std::printf("idle receive: CPU %.3f s = %.3f %% of one core\n", cpu, 100.0 * cpu / (wall_ms / 1000.0));

    // ---- Latency: DLE ACK written to the other side at a random point of
    // the wait; time until receive_event returns.
    constexpr int rounds = 40;
    std::vector<double> lat;
    for (int i = 0; i < rounds; ++i) {
        std::atomic<int64_t> written_ns{0};
        std::thread station([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(20000 + 3700 * i));
            const uint8_t ack[2] = {DLE, ACK};
            written_ns = steady::now().time_since_epoch().count();
            if (write(master, ack, 2) != 2) std::perror("write");
        });
        const uint8_t ev = receive_event(dl());
        const auto back = steady::now();
        station.join();
        if (ev != EV_ACK) {
            std::fprintf(stderr, "round %d: event %u instead of ACK\n", i, ev);
            continue;
        }
        const auto written = steady::time_point(steady::duration(written_ns.load()));
        lat.push_back(ms_between(written, back));
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        const double med = lat[lat.size() / 2], mx = lat.back(), mn = lat.front();
        std::printf("latency byte written -> return (%zu rounds): min %.3f  median %.3f  max %.3f ms\n", lat.size(),
                    mn, med, mx);
        std::printf("without the 30 ms RTS lead:                   min %.3f  median %.3f  max %.3f ms\n",
                    mn - 30.0, med - 30.0, mx - 30.0);
    }

    // ---- The fixed lead alone, for reference: sleep_ms(dl(), 30) as measured.
    std::vector<double> lead;
    for (int i = 0; i < rounds; ++i) {
        const auto a = steady::now();
        sleep_ms(dl(), 30);
        lead.push_back(ms_between(a, steady::now()));
    }
    std::sort(lead.begin(), lead.end());
    std::printf("the 30 ms lead alone:                         min %.3f  median %.3f  max %.3f ms\n", lead.front(),
                lead[lead.size() / 2], lead.back());

    tvk_close();
    close(master);
    return 0;
}
