/*
 * Formats messages, throws usage errors and parses numbers for the command line. Both variadic
 * functions hand their arguments to one helper that measures the text first and then writes it.
 */
#include "tools/common/usage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tvk::tool {

namespace {

std::string vformat(const char *fmt, va_list ap) {
    // The measuring call uses up ap, so the second pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the terminating NUL, which lands on the string's own.
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

}  // namespace

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string join(const std::vector<std::string> &parts, const char *sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
    return s;
}

void usage_fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    throw usage_error{message};
}

bool parse_number(const std::string &text, long long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtoll reports overflow through errno but does not clear it beforehand; "12x" stops at the
    // x and is refused.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

}  // namespace tvk::tool
