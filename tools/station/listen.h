// tarvik-station --listen: the stations' line on a TCP port instead of a
// pseudo-terminal, raw ("tcp://HOST:PORT") or as an RFC 2217 device server
// ("rfc2217://HOST:PORT": Telnet with the COM-PORT-OPTION, whose settings,
// RTS and purges are taken, answered and kept for the summary). One host at
// a time, as a device server: while a host is served the port does not
// listen, so a second host is refused at once (its open fails) instead of
// waiting unserved; once the first has gone the port listens again. Port 0
// takes a free port (kept for the later listens); host_path() tells which.
#pragma once

#include <memory>

#include "tools/station/transport.h"

namespace tvk::tool {

// Binds and listens; throws std::runtime_error with the reason.
std::unique_ptr<transport> open_listener(const std::string &url);

}  // namespace tvk::tool
