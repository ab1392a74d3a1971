// The command line of tarvik: line options, output options, one command and its options.
#pragma once

#include <string>
#include <vector>

namespace tvk::tool {

struct options {
    std::string command;  // poll, info, recv, send, disconnect; empty with help and no command
    std::string port = "com1";
    int baud = 9600;
    int data_bits = 8;
    int parity = 0;  // 0 none, 1 odd, 2 even
    int stop_bits = 1;
    int poll_timeout = 100;
    int reply_timeout = 1000;
    int retries = 3;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::vector<std::string> stations;
    bool all = false;
    long long count = -1;  // -1: not given
    long long bytes = -1;
    int kind = 0;
    std::string dir;
    std::string pattern;
    bool help = false;
    bool version = false;
};

// Parses the command line; throws usage_error. `json_asked` tells, also when
// it throws, whether --json was given (as far as the line was read).
options parse_options(int argc, char **argv, bool &json_asked);

}  // namespace tvk::tool
