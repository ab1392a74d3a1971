// CLI11 as both tools use it: its parse errors worded as the tools word
// usage errors, and what no option took.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace tvk::tool {

// Throws the usage_error that says what was wrong with the command line.
[[noreturn]] void usage_from_parse_error(const CLI::ParseError &e);

// Refuses the first unknown option among what no option took ("unknown option '--x'").
void refuse_unknown_options(const std::vector<std::string> &extras);

}  // namespace tvk::tool
