// The serial port: the single port record, its byte primitives and the
// device operations of the backend in use behind them.
//
// Everything above this layer (link, station, transfer) reaches the line only
// through the functions declared here, so it can run against a real COM port,
// a termios device or the virtual line of the tests without knowing which.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port_backend.h"
#include "platform/services.h"  // pump_messages and post_window_message, for the layers above
#include "tarvik32.h"

namespace tvk {

constexpr uint32_t DRIVER_QUEUE_SIZE = 32000;

struct port_record {
    uint16_t is_open;
    line_params line;
    uint32_t in_queue_size;
    uint32_t poll_timeout_ms;
    uint32_t reply_timeout_ms;  // twice the caller's reply_timeout
    uint8_t retry_limit;
};

// The backend in use: the one a test installed, else the one tvk_open chose
// for the open port, else the platform's own.
const port_backend &current_backend();
// Tests install the virtual line here; nullptr restores the platform backend.
void port_use_backend(const port_backend *backend);
// The backend tvk_open uses for a port: the one installed by a test, else
// the network backend for a device name with a network scheme (tcp://,
// rfc2217://), else the platform's own. It stays in use until the close.
const port_backend &backend_for_port(int port_index);
void port_bind_backend(const port_backend *backend);  // nullptr at close

// ---- Primitives over the open port -----------------------------------------
// Input is read from the device in bulk into this buffer; the byte
// primitives, the queue count and the purges see it as the front of the
// input queue.
constexpr uint32_t INPUT_BUFFER_SIZE = 8192;
struct port_input {
    uint8_t bytes[INPUT_BUFFER_SIZE];
    uint32_t head;     // next byte to hand out
    uint32_t count;    // bytes held from head on
    uint32_t waiting;  // the driver's input count at the last status fetch, less what was read since
};

// The port layer's whole state.
struct port_state_t {
    port_record port;
    uint32_t comm_errors;  // driver error flags of the last status fetch
    port_input input;
    const port_backend *installed_backend;  // nullptr: the platform's own
    const port_backend *bound_backend;      // chosen by tvk_open, until the close
};
extern port_state_t port_state;
// The port marked closed and its errors cleared (the device is closed first
// if it is open); the backend in use stays. Used at load and by the tests.
void port_reset();

// The input buffer emptied (open, close, purge, a write that timed out).
void port_drop_input();

// The names the layers above use for the record and the error flags.
inline port_record &the_port = port_state.port;
inline uint32_t &comm_errors = port_state.comm_errors;

port_record *port_get();  // the record while is_open, else nullptr

// True once the open port's line is gone (device hung up or closed,
// connection dropped); stays so until the port is closed. While it is, waits
// for input return at once and reads and writes fail.
bool port_line_gone();

// Bits one character takes on the line (start, data, parity, stop), and the
// largest write request that leaves the line well within WRITE_WAIT_MS.
uint32_t bits_per_character(const line_params &line);
uint32_t write_piece_bytes(const line_params &line);

// Writes `count` bytes: one request, or, where the backend's requests wait
// for the line, pieces of write_piece_bytes. A request that times out ends
// the write with -5010, both queues discarded (output, then input).
int32_t port_write(port_record *port, const uint8_t *bytes, uint32_t count, uint32_t *written);
int32_t port_read(port_record *port, uint8_t *buffer, uint32_t count, uint32_t *got);
int32_t port_put_byte(uint8_t b);
int32_t port_get_byte(uint8_t *out);
// Bytes held in the input buffer, or when none the driver's input count.
int32_t port_in_count();
int32_t port_out_count();  // also ends a break while bytes are queued
void drain_output();       // waits (blocking, bounded per turn) until the output queue is empty
int32_t port_set_rts(int on);
int32_t port_line_errors(uint32_t *bits);
void port_purge(bool tx, bool rx);        // no-op when closed
void port_wait_input(uint32_t max_ms);    // bounded block for input; with the port closed it just lets max_ms pass

// tvk_open and tvk_close on the port record: 0 or the exported result code.
int32_t port_open(int32_t port_index, tvk_comprm *settings);
int32_t port_close();

uint32_t tick_ms();
void sleep_ms(uint32_t ms);

}  // namespace tvk
