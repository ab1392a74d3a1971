/*
 * Reads the system clocks and converts between epoch milliseconds and text, in UTC throughout. The
 * two formatters share one split into calendar parts that rounds down, so that times before 1970
 * keep their order; parse_time goes the other way.
 */
#include "tools/collector/clock.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tvk::collector {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

bool utc_parts(int64_t ms, tm &out) {
    // Floors instead of cutting toward zero: -1 ms gives second -1, and with the 999 ms that
    // iso8601 works out it shows as 1969-12-31T23:59:59.999Z.
    time_t s = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    return gmtime_r(&s, &out) != nullptr;
}

}  // namespace

std::string iso8601(int64_t ms) {
    tm t{};
    if (!utc_parts(ms, t)) return {};
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return buf;
}

std::string file_stamp(int64_t ms) {
    tm t{};
    // The fallback has the width of a real stamp, so names built from it keep their shape.
    if (!utc_parts(ms, t)) return "00000000T000000Z";
    char buf[48];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return buf;
}

bool parse_time(const std::string &text, int64_t &ms) {
    if (text.empty() || text.size() > 40) return false;
    bool digits = true;
    for (char c : text) digits = digits && isdigit(static_cast<unsigned char>(c));
    // Digits alone are taken as milliseconds: "20240501" is not read as a date.
    if (digits) {
        ms = strtoll(text.c_str(), nullptr, 10);
        return true;
    }
    int y, mo, d, h = 0, mi = 0, s = 0, milli = 0, used = 0;
    // %n stores how many characters were matched without adding to the returned count, so rest
    // starts right after the date.
    if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return false;
    const char *rest = text.c_str() + used;
    if (*rest == 'T' || *rest == ' ') {
        int n = 0;
        if (sscanf(rest + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &n) != 3) return false;
        rest += 1 + n;
        if (*rest == '.') {
            ++rest;
            // Each digit weighs a tenth of the one before: ".5" adds 500, and in ".1239" the scale
            // has reached 0 by the fourth digit, which adds nothing.
            int scale = 100;
            while (isdigit(static_cast<unsigned char>(*rest))) {
                milli += (*rest - '0') * scale;
                scale /= 10;
                ++rest;
            }
        }
    }
    if (*rest == 'Z') ++rest;
    if (*rest != '\0') return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Second 60 passes the check above, and timegm carries it into the next minute.
    ms = static_cast<int64_t>(timegm(&t)) * 1000 + milli;
    return true;
}

}  // namespace tvk::collector
