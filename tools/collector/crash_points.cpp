/*
 * Kills the process with SIGKILL at a chosen pass through a named point, so no destructor or
 * buffer flush runs; load_crash_point must run before the first point.
 */
#include "tools/collector/crash_points.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tvk::collector {

namespace {

std::string g_point;
long g_nth = 0;
std::atomic<long> g_seen{0};

}  // namespace

void load_crash_point() {
    const char *setting = getenv("TVK_COLLECTOR_CRASH_AT");
    if (!setting) return;
    std::string s = setting;
    size_t colon = s.rfind(':');
    g_point = s.substr(0, colon);
    // Without a colon N is 1; "send.after_move:3" fires on the third pass.
    g_nth = colon == std::string::npos ? 1 : strtol(s.c_str() + colon + 1, nullptr, 10);
}

void crash_point(const char *point) {
    if (g_point.empty() || g_point != point) return;
    if (++g_seen == g_nth) {
        static const char msg[] = "tarvik-collector: crash point reached\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        kill(getpid(), SIGKILL);
    }
}

}  // namespace tvk::collector
