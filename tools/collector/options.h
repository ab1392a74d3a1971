// The command line of tarvik-collector.
#pragma once

#include <string>

namespace tvk::collector {

struct options {
    std::string config;
    bool check = false;    // validate the configuration and exit
    bool version = false;
    bool help = false;
    bool quiet = false;    // no event lines on stderr
};

extern const char *const COLLECTOR_HELP;

// Throws tvk::tool::usage_error for a bad command line.
options parse_options(int argc, char **argv);

}  // namespace tvk::collector
