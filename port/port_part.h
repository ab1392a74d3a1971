// The port's part of a line: the port record, the core's input buffer, and
// the backend in use with its device state.
#pragma once

#include <cstdint>

#include "platform/port_backend.h"

namespace tvk {

constexpr uint32_t DRIVER_QUEUE_SIZE = 32000;

struct port_record {
    uint16_t is_open;
    line_params line;
    uint32_t poll_timeout_ms;
    uint32_t reply_timeout_ms;  // twice the caller's reply_timeout
    uint8_t retry_limit;
};

// Input is read from the device in bulk into this buffer; the byte
// primitives, the queue count and the purges see it as the front of the
// input queue.
constexpr uint32_t INPUT_BUFFER_SIZE = 8192;
struct port_input {
    uint8_t bytes[INPUT_BUFFER_SIZE]{};
    uint32_t head = 0;     // next byte to hand out
    uint32_t count = 0;    // bytes held from head on
    uint32_t waiting = 0;  // the driver's input count at the last status fetch, less what was read since
};

// A backend and the state its operations work on.
struct port_device {
    const port_backend *backend = nullptr;
    void *self = nullptr;
};

struct port_part {
    port_record record{};
    uint32_t comm_errors = 0;  // driver error flags of the last status fetch
    port_input input{};
    // The open port completed a write request in less than half its line
    // time: it takes bytes faster than the line moves them, so frames go out
    // in one request (port_write). Cleared at the open.
    bool takes_frames_whole = false;
    // A backend with state of its own (a test's virtual line): in use while set.
    port_device installed{};
    // The platform backend tvk_open chose for the open port, until the close;
    // its state lives in `device`.
    const port_backend *bound = nullptr;
    device_state device{};
    // Raised by a stop request, so that a wait on the port ends at once;
    // made with the line, kept while it lives (port_reset, port_release).
    stop_signal stop{};
};

}  // namespace tvk
