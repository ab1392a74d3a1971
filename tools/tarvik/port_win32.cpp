// The port on Windows: COM1..COM4.
#include <strings.h>

#include "tools/common/usage.h"
#include "tools/tarvik/help.h"
#include "tools/tarvik/platform.h"

namespace tvk::tool {

const char *port_help_lines() { return "  --port P           com1..com4 (default com1, or $TARVIK_PORT)\n"; }

// Accepts exactly four characters, the prefix in either case, so "com10" fails on length. "com3"
// gives index 2, counted from zero, and device "COM3", always in capitals.
port_info resolve_port(const std::string &port) {
    port_info p;
    if (port.size() != 4 || strncasecmp(port.c_str(), "com", 3) != 0 || port[3] < '1' || port[3] > '4')
        usage_fail("--port: '%s' is not com1..com4", port.c_str());
    p.index = port[3] - '1';
    p.device = "COM" + std::string(1, port[3]);
    return p;
}

void select_device(const port_info &) {}

// One text covers several causes, because only the device name is used here; the options are
// ignored.
std::string open_failure_reason(const options &, const port_info &p) {
    return "cannot open " + p.device + ": the port does not exist, is in use, or its line settings cannot be applied";
}

}  // namespace tvk::tool
