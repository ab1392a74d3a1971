// The device operations a platform provides for the serial port, and the
// line they configure. Each backend (platform/port_<os>.cpp) fills one
// port_backend; the portable port core (port/) sequences the operations.
// This header sees nothing but the line clock, the exported header and the
// C++ library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "platform/result.h"
#include "tarvik32.h"

namespace tvk {

// The line as tvk_open configures it.
struct line_params {
    uint32_t baud_rate;  // 1200..19200
    uint32_t data_bits;  // 8 or 7
    uint32_t parity;     // 0 none, 1 odd, 2 even
    uint32_t stop_bits;  // line code: 0 one stop bit, 2 two stop bits
};

// Bits one character takes on the line: start bit, data bits, parity, stop bits.
constexpr uint32_t character_bits(const line_params &line) {
    return 1 + line.data_bits + (line.parity == 0 ? 0 : 1) + (line.stop_bits == 0 ? 1 : 2);
}

// Line-error bits a backend reports from status().
constexpr uint32_t LINE_PARITY = 1;
constexpr uint32_t LINE_OVERRUN = 2;
constexpr uint32_t LINE_FRAMING = 4;
constexpr uint32_t LINE_TXFULL = 8;

// Every read or write request completes, or is given up, within this bound.
constexpr uint32_t WRITE_WAIT_MS = 100;


// The state a platform backend keeps for one open device (descriptor or
// handle, saved settings, its queues), in storage the line provides: a
// backend constructs its own record there at open_device and finds it again
// through the `self` pointer every operation is given. Each backend checks
// that its record fits.
#if defined(_WIN32)
constexpr size_t DEVICE_STATE_SIZE = 1024;
#else
constexpr size_t DEVICE_STATE_SIZE = 40 * 1024;  // the network line's queues
#endif
struct device_state {
    alignas(16) unsigned char bytes[DEVICE_STATE_SIZE];
};

// One wait for input. It ends at the first byte, when max_ms have passed,
// when the stop signal is raised (which the wait then takes down), or when
// the line is found gone. While a unit streams in (`streaming`), the bytes
// come one character time apart: the wait may then let them gather for a
// while instead of waking for each of them, `expected` being how many of
// them at least are still to come (0: not known).
struct input_wait {
    uint32_t max_ms = 0;
    const stop_signal *stop = nullptr;  // nullptr: no stop ends the wait early
    bool streaming = false;
    uint32_t expected = 0;
};

// Device operations of one platform. Every operation takes the backend's own
// state (`self`); every function is called only while the core believes the
// device is open, except open_device.
struct port_backend {
    const char *name;
    // tvk_open, step by step; each RESULT_OK or RESULT_FAILED. open_device
    // gets the line's clock, which the backend measures every wait on until
    // the close, the device's name (a path, tcp://, rfc2217://, "com1"), and
    // the line's stop signal (nullptr: none), raised by a stop requested
    // while the port opens: the network line's name lookup ends with it.
    result (*open_device)(void *self, const line_clock &clock, const char *device,
                          const stop_signal *stop);  // CreateFileA / open(2)
    result (*read_state)(void *self);                            // GetCommState / tcgetattr
    result (*apply_state)(void *self, const line_params &line);  // SetCommState / tcsetattr
    result (*create_event)(void *self);                          // CreateEventA (no-op where not needed)
    void (*setup_queues)(void *self, uint32_t in_size, uint32_t out_size);  // timeouts 0, SetupComm, purge TX then RX
    void (*close_device)(void *self);                        // closes event and device

    // One write or read of `count` bytes (never 0), each request bounded by
    // WRITE_WAIT_MS; RESULT_OK or IO_*. A write that times out only cancels
    // its request: the port core discards the queues. The core reads only
    // bytes the status said were waiting, or one.
    result (*write)(void *self, const uint8_t *bytes, uint32_t count, uint32_t *written);
    result (*read)(void *self, uint8_t *buffer, uint32_t count, uint32_t *got);
    // Fetches and clears the driver's error flags (as LINE_* bits; other flags
    // dropped) and reads both queue counts, in one call (ClearCommError).
    void (*status)(void *self, uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count);
    void (*clear_break)(void *self);
    result (*set_rts)(void *self, int on);     // RESULT_OK, or IO_FAILED when the device refuses
    void (*purge)(void *self, bool tx, bool rx);  // TX first when both
    // Block until input is waiting, or for the rest of `wait` above.
    void (*wait_input)(void *self, const input_wait &wait);
    // Block until the output queue is empty, max_ms pass or the stop signal
    // (when given) is raised, sleeping for the line time the queued bytes
    // still need rather than looking often. True when the stop signal ended
    // it (it is taken down).
    bool (*wait_output)(void *self, uint32_t max_ms, const stop_signal *stop);
    // Before the core pauses on the line's clock: bytes the backend still
    // holds go to the device (nullptr: it holds none).
    void (*flush)(void *self);

    // True once the device hung up or the connection dropped, until the
    // device is closed (nullptr: a line that cannot go). Reads and writes
    // fail meanwhile and wait_input returns at once.
    bool (*line_gone)(void *self);
    // A write request completes only when its bytes have left the line (a
    // Win32 serial device), not when the driver has taken them: the core
    // sizes each request from the baud rate.
    bool writes_wait_for_line;
};

// The platform's own backend (Win32 or termios).
const port_backend &platform_backend();
// The network backend (tcp://HOST:PORT, rfc2217://HOST:PORT), where the
// platform has one; nullptr elsewhere.
const port_backend *network_backend();
// The device name that "com1".."com4" (index 0..3) stands for here.
const char *platform_device_name(int port_index);

}  // namespace tvk
