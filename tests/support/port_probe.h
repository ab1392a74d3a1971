// Byte probes of a line's port for the backend tests: one byte written as
// the link writes its frames (port_write, the outcome not reported), and a
// read of exactly `count` bytes: the bytes the core holds first, then one
// read request of the backend for the rest, as the driver is asked.
#pragma once

#include <cstdint>

#include "line.h"
#include "port/port.h"

namespace tvk::test {

inline int32_t put_byte(line &ln, uint8_t b) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    uint32_t written = 0;
    port_write(ln, &b, 1, &written);
    return 0;
}

inline int32_t read_exactly(line &ln, uint8_t *buffer, uint32_t count, uint32_t *got) {
    *got = 0;
    if (!port_get(ln)) return IO_NOT_OPEN;
    port_input &in = ln.port.input;
    while (*got < count && in.count > 0) {
        buffer[(*got)++] = in.bytes[in.head++];
        if (--in.count == 0) in.head = 0;
    }
    if (*got == count) return 0;
    const port_device d = current_device(ln);
    uint32_t more = 0;
    const int32_t result = d.backend->read(d.self, buffer + *got, count - *got, &more);
    *got += more;
    in.waiting = more < in.waiting ? in.waiting - more : 0;
    return result;
}

}  // namespace tvk::test
