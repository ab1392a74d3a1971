// The serial port: the single port record, its byte primitives and the
// narrow set of device operations each platform provides behind them.
//
// Everything above this layer (link, station, transfer) reaches the line only
// through the functions declared here, so it can run against a real COM port,
// a termios device or the virtual line of the tests without knowing which.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvik32.h"

namespace tvk {

// Result codes of the port layer.
constexpr int32_t IO_NOT_OPEN = -5002;       // no port is open
constexpr int32_t IO_FAILED = -5005;         // a request could not be started, or waiting failed
constexpr int32_t IO_RESULT_FAILED = -5006;  // the result of a request could not be obtained
constexpr int32_t IO_WRITE_TIMEOUT = -5010;  // a write did not complete in 100 ms; both queues purged
constexpr int32_t OPEN_BAD_SETTINGS = -15;

// Line-error bits reported by port_line_errors.
constexpr uint32_t LINE_PARITY = 1;
constexpr uint32_t LINE_OVERRUN = 2;
constexpr uint32_t LINE_FRAMING = 4;
constexpr uint32_t LINE_TXFULL = 8;

constexpr uint32_t DRIVER_QUEUE_SIZE = 32000;
constexpr uint32_t WRITE_WAIT_MS = 100;

// The line as tvk_open configures it.
struct line_params {
    uint32_t baud_rate;  // 1200..19200
    uint32_t data_bits;  // 8 or 7
    uint32_t parity;     // 0 none, 1 odd, 2 even
    uint32_t stop_bits;  // line code: 0 one stop bit, 2 two stop bits
};

struct port_record {
    uint16_t is_open;
    line_params line;
    uint32_t in_queue_size;
    uint32_t poll_timeout_ms;
    uint32_t reply_timeout_ms;  // twice the caller's reply_timeout
    uint8_t retry_limit;
};

// Device operations of one platform. The portable core (port.cpp, open.cpp)
// sequences them; a backend holds its own handles. Every function is called
// only while the core believes the device is open, except open_device.
struct port_backend {
    const char *name;
    // tvk_open, step by step. Each returns true on success.
    bool (*open_device)(int port_index);   // CreateFileA / open(2)
    bool (*read_state)();                  // GetCommState / tcgetattr
    bool (*apply_state)(const line_params &line);  // SetCommState / tcsetattr
    bool (*create_event)();                // CreateEventA (no-op where not needed)
    void (*setup_queues)(uint32_t in_size, uint32_t out_size);  // timeouts 0, SetupComm, purge TX then RX
    void (*close_device)();                // closes event and device

    // One write or read of `count` bytes (never 0), each request bounded by
    // 100 ms; results as port_write / port_read. A write that gives -5010
    // has discarded both queues (TX, then RX) before it returns.
    int32_t (*write)(const uint8_t *bytes, uint32_t count, uint32_t *written);
    int32_t (*read)(uint8_t *buffer, uint32_t count, uint32_t *got);
    // Fetches and clears the driver's error flags (as LINE_* bits; other flags
    // dropped) and reads both queue counts, in one call (ClearCommError).
    void (*status)(uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count);
    void (*clear_break)();
    int32_t (*set_rts)(int on);            // non-zero on success
    void (*purge)(bool tx, bool rx);       // TX first when both
    // Block until input is waiting or max_ms pass (whichever first).
    void (*wait_input)(uint32_t max_ms);
    // Block until the output queue is empty or max_ms pass.
    void (*wait_output)(uint32_t max_ms);

    // Clock: milliseconds since an arbitrary start, wrapping at 2^32.
    uint32_t (*tick_ms)();
    void (*sleep_ms)(uint32_t ms);

    // True once the device hung up or the connection dropped; sticky until
    // close_device. May be null for a backend whose line cannot go.
    bool (*line_gone)();
};

// The platform's own backend (Win32 or termios), and the one in use.
const port_backend &platform_backend();
const port_backend &current_backend();
// The network backend (tcp://, rfc2217://), where the platform has one.
const port_backend *network_backend();
// The device name "com1".."com4" stands for on this platform (index 0..3).
const char *platform_device_name(int port_index);
// The backend tvk_open uses for a port: the one installed by a test, else
// the network backend for a device name with a network scheme, else the
// platform's own. It stays in use until the port is closed.
const port_backend &backend_for_port(int port_index);
void port_bind_backend(const port_backend *backend);  // nullptr at close
// Tests install the virtual line here; nullptr restores the platform backend.
void port_use_backend(const port_backend *backend);

// ---- Primitives over the open port -----------------------------------------
port_record *port_get();  // the record while is_open, else nullptr
extern port_record the_port;

int32_t port_write(port_record *port, const uint8_t *bytes, uint32_t count, uint32_t *written);
int32_t port_read(port_record *port, uint8_t *buffer, uint32_t count, uint32_t *got);
int32_t port_put_byte(uint8_t b);
int32_t port_get_byte(uint8_t *out);
int32_t port_in_count();
int32_t port_out_count();  // also ends a break while bytes are queued
void drain_output();       // waits (blocking, bounded per turn) until the output queue is empty
int32_t port_set_rts(int on);
int32_t port_line_errors(uint32_t *bits);
void port_purge(bool tx, bool rx);        // no-op when closed
void port_wait_input(uint32_t max_ms);    // bounded block for input; with the port closed it just lets max_ms pass
extern uint32_t comm_errors;

uint32_t tick_ms();
void sleep_ms(uint32_t ms);

// The thread's window messages (Win32) or the queued progress messages
// delivered to the message procedure (POSIX). Lives with the platform.
void pump_messages();
// Posts one message to a window; the outcome is not reported.
void post_window_message(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam);

// Memory for the record pool, taken once at load and given back at unload:
// LocalAlloc(LPTR)/LocalFree on Win32, calloc/free elsewhere. Zeroed; nullptr
// when none can be had.
void *pool_alloc_zeroed(size_t size);
void pool_free(void *block);  // nullptr is allowed

}  // namespace tvk
