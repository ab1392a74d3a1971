// Where the stations' side of the line is: a pseudo-terminal the host opens
// as its port, or a serial device. The run loop only sees this interface, so
// another kind of line (a network listener) is one more open_* function and
// one more branch in open_transport().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/station/options.h"

namespace tvk::tool {

class transport {
public:
    virtual ~transport() = default;
    // What the host opens (a device path), for the announcement and the summary.
    virtual std::string host_path() const = 0;
    // The descriptor the loop waits on for input.
    virtual int wait_fd() const = 0;
    // Bytes from the host: > 0 bytes read, 0 nothing now, < 0 nothing (the host side is away).
    virtual long read(uint8_t *buf, size_t n) = 0;
    // Bytes to the host; what the host side misses while it is away is lost, as on a real line.
    virtual void write_all(const std::vector<uint8_t> &data) = 0;
    // The wait reported a hang-up or an error on wait_fd(): no host there now.
    virtual void on_hangup() = 0;
    // The wait ended with nothing to do: a moment for the line's own upkeep.
    virtual void on_idle() {}
    // What the line knows of the far port for the summary, as JSON.
    virtual std::string far_port_json() const { return "null"; }
};

// The line of these options: --listen, --device, or a new pseudo-terminal.
std::unique_ptr<transport> open_transport(const station_options &o);

}  // namespace tvk::tool
