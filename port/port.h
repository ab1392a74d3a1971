// The serial port of a line: its record, its byte primitives and the device
// operations of the backend in use behind them.
//
// Everything above this layer (link, station, transfer) reaches the line only
// through the functions declared here, so it can run against a real COM port,
// a termios device, a network line or the virtual line of the tests without
// knowing which.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/port_backend.h"
#include "platform/services.h"  // pump_messages and post_window_message, for the layers above
#include "port/port_part.h"
#include "tarvik32.h"

namespace tvk {

struct line;

// The backend in use and its state: the one a test installed, else the one
// tvk_open chose for the open port, else the platform's own.
port_device current_device(line &ln);
// Tests install the virtual line here (with its own state as `self`);
// nullptr restores the platform backend.
void port_use_backend(line &ln, const port_backend *backend, void *self = nullptr);
// The backend an open of `device` uses: the one installed by a test, else the
// network backend for a name with a network scheme (tcp://, rfc2217://), else
// the platform's own. It stays in use until the close.
const port_backend &backend_for_device(line &ln, const char *device);

// The port marked closed and its errors cleared (the device is closed first
// if it is open); an installed backend stays. Used at load and by the tests.
// Makes the line's stop signal when it has none yet.
void port_reset(line &ln);
// The line's stop signal given back (a handle line freed, the library unloaded).
void port_release(line &ln);
// A stop was requested: a wait under way on the port ends at once.
void port_wake(line &ln);

// The input buffer emptied (open, close, purge, a write that timed out).
void port_drop_input(line &ln);

port_record *port_get(line &ln);  // the record while is_open, else nullptr

// True once the open port's line is gone (device hung up or closed,
// connection dropped); stays so until the port is closed. While it is, waits
// for input return at once and reads and writes fail.
bool port_line_gone(line &ln);

// Bits one character takes on the line (start, data, parity, stop), and the
// largest write request that leaves the line well within WRITE_WAIT_MS.
uint32_t bits_per_character(const line_params &line);
uint32_t write_piece_bytes(const line_params &line);

// Writes `count` bytes: one request, or, where the backend's requests wait
// for the line, pieces of write_piece_bytes. A request that times out ends
// the write with -5010, both queues discarded (output, then input).
result port_write(line &ln, const uint8_t *bytes, uint32_t count, uint32_t *written);
result port_get_byte(line &ln, uint8_t *out);
// The bytes at the front of the input queue, for a caller that takes them
// one by one: those held, or, when none are, what one read brings of those
// the driver has waiting. *bytes points at them; the count is returned, 0
// when the read brought none (its failure in *failure).
uint32_t port_peek_input(line &ln, const uint8_t **bytes, result *failure);
// The first n of the bytes port_peek_input showed are taken.
void port_take_input(line &ln, uint32_t n);
// Bytes held in the input buffer, or when none the driver's input count.
int32_t port_in_count(line &ln);
int32_t port_out_count(line &ln);  // also ends a break while bytes are queued
// Waits (blocking, bounded per turn) until the output queue is empty or the
// line is gone. A stop ends it within a few milliseconds: `stop_pending`
// (when given) says whether one is pending, and is asked before every turn
// and whenever the stop signal ends one; without it the signal alone ends
// the wait. True when a stop ended it.
bool drain_output(line &ln, bool (*stop_pending)(const line &) = nullptr);
result port_set_rts(line &ln, int on);  // IO_FAILED where the device refuses (a pseudo-terminal): the caller goes on
int32_t port_line_errors(line &ln, uint32_t *bits);
void port_purge(line &ln, bool tx, bool rx);      // no-op when closed
// Blocks until input is waiting, a stop is requested or max_ms pass; with the
// port closed it just lets max_ms pass. While a unit streams in, the caller
// says so, and how many bytes of it at least it expects still (0: not
// known): the wait may let them gather (input_wait).
struct input_hint {
    bool streaming = false;
    uint32_t expected = 0;
};
void port_wait_input(line &ln, uint32_t max_ms, input_hint hint = {});

// tvk_open and tvk_close on the port record: RESULT_OK or the exported result
// code. `device` is the name the backend opens (a path, "com1", tcp://,
// rfc2217://).
result port_open(line &ln, const char *device, tvk_comprm *settings);
result port_close(line &ln);

// The line's clock. A pause first hands the device what the backend still
// holds, so that what was written goes out before it; `next` says what the
// caller does right after it (platform/clock.h).
uint32_t tick_ms(line &ln);
void sleep_ms(line &ln, uint32_t ms, pause_then next = pause_then::request);

}  // namespace tvk
