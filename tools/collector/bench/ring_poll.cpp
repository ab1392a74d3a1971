// The library's own polling, alone: the reference of the collector's
// benchmark. Each line on its own thread and handle, the ring polled in
// calls of at most 16 answers as the collector polls it, round after round.
//
//   collector_ring_bench --rounds N DEVICE:ID,ID,... [DEVICE:ID,...]
//
// Prints one line per line: its round times (ms), then the process's CPU
// seconds and wall seconds over all rounds.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarvik32_line.h"

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct line_run {
    std::string device;
    std::vector<std::string> ids;
    std::vector<double> rounds_ms;
    bool ok = true;
};

void poll_rounds(line_run &run, int rounds) {
    tvk_line *line = tvk_line_new();
    tvk_comprm settings{3, 0, 0, 1, 100, 1000, 3, 0, 0};
    if (!line || tvk_line_open(line, run.device.c_str(), &settings) != TVK_OK) {
        run.ok = false;
        return;
    }
    for (const std::string &id : run.ids) tvk_line_idtbladd(line, id.c_str());
    const int count = static_cast<int>(run.ids.size());
    int32_t position = 1;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = now_s();
        int polled = 0;
        while (polled < count) {
            const int32_t start = position;
            const int32_t got = tvk_line_polling(line, &position, std::min(16, count));
            if (got < 0) {
                run.ok = false;
                break;
            }
            int span = (position - start + count) % count;
            polled += span == 0 ? count : span;
        }
        run.rounds_ms.push_back((now_s() - t0) * 1000.0);
    }
    tvk_line_close(line);
    tvk_line_free(line);
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    std::vector<line_run> runs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
            continue;
        }
        size_t colon = a.rfind(':');
        line_run r;
        r.device = a.substr(0, colon);
        for (size_t at = colon + 1; at < a.size();) {
            size_t comma = a.find(',', at);
            if (comma == std::string::npos) comma = a.size();
            r.ids.push_back(a.substr(at, comma - at));
            at = comma + 1;
        }
        runs.push_back(r);
    }
    if (runs.empty()) {
        fprintf(stderr, "usage: collector_ring_bench --rounds N DEVICE:ID,ID,... ...\n");
        return 2;
    }
    const double t0 = now_s();
    std::vector<std::thread> threads;
    for (line_run &r : runs) threads.emplace_back([&r, rounds] { poll_rounds(r, rounds); });
    for (std::thread &t : threads) t.join();
    const double wall = now_s() - t0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    int failed = 0;
    for (const line_run &r : runs) {
        printf("line %s", r.device.c_str());
        for (double ms : r.rounds_ms) printf(" %.1f", ms);
        printf("%s\n", r.ok ? "" : " FAILED");
        failed += !r.ok;
    }
    printf("cpu %.4f wall %.3f\n", cpu, wall);
    return failed ? 1 : 0;
}
