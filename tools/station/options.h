// The command line of tarvik-station: stations, the line, faults, output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/line_emulator.h"

namespace tvk::tool {

struct station_option {
    emu::station_config cfg;
    std::string serve, store;
};

struct fault_option {
    emu::fault_rule rule;
    std::string station;  // empty: every station
};

struct station_options {
    std::vector<station_option> stations;
    std::vector<fault_option> faults;
    std::string store_root, link, device, listen, trace_file, summary;
    int baud = 9600;
    uint64_t seed = 1;
    double corrupt = 0, drop = 0, host_corrupt = 0, host_drop = 0, fault_rate = 0;
    emu::damage_params damage, host_damage;  // multi-bit, burst, burst loss
    bool trace = false, quiet = false, exit_after_disconnect = false, background = false;
    double timeout_s = 0;
    bool help = false;
    bool version = false;
};

// Parses the command line (and the --config files it names); throws usage_error.
station_options parse_station_options(int argc, char **argv);

extern const char *const STATION_HELP;

}  // namespace tvk::tool
