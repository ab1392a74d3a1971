// CLI11 as both tools use it: its parse errors worded as the tools word
// usage errors, what no option took, and the validators the tools attach to
// their options (CLI11's own checks, with the tools' wording).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace tvk::tool {

// Throws the usage_error that says what was wrong with the command line.
[[noreturn]] void usage_from_parse_error(const CLI::ParseError &e);

// Refuses the first unknown option among what no option took ("unknown option '--x'").
void refuse_unknown_options(const std::vector<std::string> &extras);

// A CLI11 validator whose failure is told as `wording` (a format with one %s,
// the value as given); what it accepts and how it transforms the value stay
// the validator's.
CLI::Validator worded(const CLI::Validator &check, const std::string &wording);

// A decimal number (CLI11 itself reads 010 as 8 and 0x10 as 16), written
// back in plain decimal for CLI11's conversion.
CLI::Validator decimal();

// decimal() within lo..hi (CLI::Range), refused as "'V' is not a number in lo..hi".
CLI::Validator number_in(long long lo, long long hi);

}  // namespace tvk::tool
