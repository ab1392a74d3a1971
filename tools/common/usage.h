// What both tools do with a bad command line: one message, exit code 2.
#pragma once

#include <string>
#include <vector>

namespace tvk::tool {

struct usage_error {
    std::string message;
};

// printf-style text.
std::string format(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// The parts with `sep` between them.
std::string join(const std::vector<std::string> &parts, const char *sep);

[[noreturn]] void usage_fail(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// A decimal number in lo..hi, or nullopt-like false: the text must be all digits (and a sign).
bool parse_number(const std::string &text, long long &out);

}  // namespace tvk::tool
