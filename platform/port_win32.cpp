// The Win32 backend: "com1".."com4" opened as overlapped communications
// devices. Every read and write is one overlapped request (on io_event, or
// under Wine without an event: native_io), bounded by a 100 ms wait; under
// Wine a read of bytes the queue holds goes through a second, synchronous
// handle instead (win32_device::queue_reader). The
// driver's write time-outs are zero; its read time-outs are one of two
// settings (read_timeouts below). ReadFile and WriteFile reset a request's
// event themselves when they start it: no ResetEvent of our own (under Wine
// each is a round trip through the server, on the protocol's critical path).
//
// dcb_fields.h (with line_codes.h) comes before windows.h: winbase.h
// defines PARITY_NONE and friends as macros.
#include "platform/dcb_fields.h"
#include "platform/gather_sleep.h"
#include "platform/ntdll_win32.h"
#include "platform/port_backend.h"
#include "platform/protocol.h"
#include "platform/timing_win32.h"

#include <windows.h>

#include <new>

namespace tvk {
namespace {

constexpr const char *port_name_table[PORT_COUNT] = {"com1", "com2", "com3", "com4"};

// Waiting for input. WaitCommEvent is no use here: under Wine it spins a
// core while it waits. Instead wait_input keeps one overlapped one-byte read
// standing on the device (on rx_event, apart from io_event); the read
// completes the moment a byte arrives, and that byte is held here, in front
// of the driver's queue, until a read takes it. The queue counts include
// it, so the layer above sees the same bytes in the same order.
struct lookahead_read {
    OVERLAPPED ov;
    uint8_t byte;
    bool pending;  // the read is standing on the device
    bool held;     // `byte` arrived and has not been taken
};

// One open communications device, in the line's device storage.
struct win32_device {
    const line_clock *clock = nullptr;
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE io_event = nullptr;
    HANDLE rx_event = nullptr;
    DCB dcb{};
    // The device went away (a USB adapter unplugged, the far end of a
    // virtual port closed): the driver refuses every request with one of the
    // errors of note_error. Sticky until close.
    bool gone = false;
    lookahead_read ahead{};
    uint32_t char_us = 0;  // one character's time on the line at the applied speed
    // Error flags a wait fetched (ClearCommError clears them), reported by
    // the next status.
    uint32_t held_errors = 0;
    // The unit streaming in, as the gathers of it saw it come (wait_input).
    uint64_t gathered_us = 0;
    uint32_t gathered_bytes = 0;
    bool stream_paused = false;
    // The drain under way: when the output queue was last seen empty, and
    // the count the last status saw.
    uint64_t drain_since_us = 0;
    uint32_t last_out = 0;
    // The device has no RTS line to set (set_rts).
    bool rts_refused = false;
    // The read time-outs in force: reads return what is waiting at once
    // (true), or complete only when every byte asked for came (false).
    bool reads_at_once = false;
    // Bytes in the driver's input queue at the last status (the held byte
    // apart), less those read since: a read of no more than these is served
    // from the queue at once.
    uint32_t known_in = 0;
    // Under Wine, a second handle to the device, opened for synchronous
    // reads with "at once" time-outs: a read of bytes the queue holds
    // through it stays in the process. Through the overlapped handle every
    // read asks the server for the handle's time-outs first (two requests,
    // on the protocol's critical path for every answer and every block).
    // Windows opens a port only once: there it stays INVALID_HANDLE_VALUE.
    HANDLE queue_reader = INVALID_HANDLE_VALUE;
};
static_assert(sizeof(win32_device) <= DEVICE_STATE_SIZE && alignof(win32_device) <= alignof(device_state));

win32_device &dev(void *self) { return *static_cast<win32_device *>(self); }

// The event of a request on io_event with its lowest bit set: a request that
// completes at once then queues nothing to a completion port (none is bound
// to the device, but under Wine the queueing is a round trip through the
// server whether or not one is).
HANDLE untracked(HANDLE event) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1u); }

// Under Wine a request's event costs one more round trip through the server:
// the event is set when the request completes at once, which nearly every
// read of bytes the queue holds and every write to a port that takes bytes
// faster than its baud rate does. There reads and writes go through
// NtReadFile / NtWriteFile without an event and without a completion
// entry. A request that pends then signals the device handle when it
// completes (starting a request resets it), and only then is the handle
// waited on: this thread never has two such requests standing. On Windows
// the requests keep their event: there it costs nothing, and the handle is
// the weaker signal (Windows may signal it for another request's end).
using native_rw_fn = LONG(WINAPI *)(HANDLE file, HANDLE event, void *apc, void *apc_context, void *io_status,
                                    void *buffer, ULONG length, LARGE_INTEGER *offset, ULONG *key);
using native_error_fn = ULONG(WINAPI *)(LONG status);

struct native_io {
    native_rw_fn read = nullptr;
    native_rw_fn write = nullptr;
    native_error_fn dos_error = nullptr;  // RtlNtStatusToDosError
    bool usable() const { return read && write && dos_error; }
};

const native_io &wine_io() {
    static const native_io io = [] {
        native_io n;
        if (!under_wine()) return n;
        n.read = ntdll_function<native_rw_fn>("NtReadFile");
        n.write = ntdll_function<native_rw_fn>("NtWriteFile");
        n.dos_error = ntdll_function<native_error_fn>("RtlNtStatusToDosError");
        return n.usable() ? n : native_io{};
    }();
    return io;
}

constexpr ULONG_PTR STATUS_STILL_PENDING = 0x103;  // STATUS_PENDING

// The request's status word (OVERLAPPED.Internal is its IO_STATUS_BLOCK),
// written by the system when the request completes.
bool request_pending(const OVERLAPPED &ov) {
    return *static_cast<const volatile ULONG_PTR *>(&ov.Internal) == STATUS_STILL_PENDING;
}

// The errors with which a driver refuses requests on a device that is gone:
// unplugged (ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED,
// ERROR_GEN_FAILURE), no longer there (ERROR_DEV_NOT_EXIST,
// ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_READY), a
// handle the system closed, a pipe whose far end closed (ERROR_BROKEN_PIPE),
// or a device that takes no request any more
// (ERROR_INVALID_FUNCTION: Wine's serial driver once the line behind it hung
// up). A read that merely timed out, or a request this side cancelled, is
// none of these.
constexpr DWORD device_gone_errors[] = {
    ERROR_ACCESS_DENIED,   ERROR_BAD_COMMAND,        ERROR_DEVICE_REMOVED, ERROR_INVALID_HANDLE,
    ERROR_INVALID_FUNCTION, ERROR_GEN_FAILURE,       ERROR_DEV_NOT_EXIST,  ERROR_DEVICE_NOT_CONNECTED,
    ERROR_NOT_READY,       ERROR_BROKEN_PIPE,
};

void note_error(win32_device &d, DWORD error) {
    for (const DWORD gone : device_gone_errors)
        if (error == gone) d.gone = true;
}

// The read time-outs: "at once" (an interval of MAXDWORD, no totals) for a
// read of bytes the queue holds, which then completes inside ReadFile;
// all zero for the standing read, which must wait for its byte. Under Wine a
// read with zero time-outs always goes through the server's asynchronous
// path (six requests and a signal to the thread), one with "at once" reads
// in the process. Set only on a change: each setting is a request too.
bool read_timeouts(win32_device &d, bool at_once) {
    if (d.reads_at_once == at_once) return true;
    COMMTIMEOUTS timeouts{};
    if (at_once) timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(d.device, &timeouts)) {
        note_error(d, GetLastError());
        return false;
    }
    d.reads_at_once = at_once;
    return true;
}

// Collects a finished standing read. With `cancel` a read still standing is
// cancelled first, so that no request outlives the caller's operation.
void settle_lookahead(win32_device &d, bool cancel) {
    lookahead_read &ahead = d.ahead;
    if (!ahead.pending) return;
    if (cancel) CancelIoEx(d.device, &ahead.ov);
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(d.device, &ahead.ov, &n, cancel ? TRUE : FALSE);
    if (!ok && !cancel && GetLastError() == ERROR_IO_INCOMPLETE) return;  // still standing
    if (!ok) note_error(d, GetLastError());  // the standing read failed: the device may be gone
    ahead.pending = false;
    if (ok && n == 1) ahead.held = true;
}

// The queue reader (see win32_device), or INVALID_HANDLE_VALUE where there
// is none: not under Wine, or the second open or its time-outs refused.
HANDLE open_queue_reader(const char *name) {
    if (!under_wine()) return INVALID_HANDLE_VALUE;
    HANDLE reader = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return reader;
    // A read returns what the queue holds and never waits: the reader only
    // reads bytes a status counted.
    COMMTIMEOUTS at_once{};
    at_once.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(reader, &at_once)) {
        CloseHandle(reader);
        return INVALID_HANDLE_VALUE;
    }
    return reader;
}

result open_device(void *self, const line_clock &clock, const char *name, const stop_signal *) {
    win32_device &d = *new (self) win32_device{};
    d.clock = &clock;
    d.device = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (d.device == INVALID_HANDLE_VALUE) return RESULT_FAILED;
    d.queue_reader = open_queue_reader(name);
    return RESULT_OK;
}

result read_state(void *self) {
    win32_device &d = dev(self);
    d.dcb = DCB{};
    d.dcb.DCBlength = sizeof d.dcb;
    return GetCommState(d.device, &d.dcb) != 0 ? RESULT_OK : RESULT_FAILED;
}

result apply_state(void *self, const line_params &line) {
    win32_device &d = dev(self);
    set_dcb_fields(d.dcb, line);
    d.char_us = static_cast<uint32_t>(character_bits(line) * 1000000u / line.baud_rate);
    return SetCommState(d.device, &d.dcb) != 0 ? RESULT_OK : RESULT_FAILED;
}

result create_event(void *self) {
    win32_device &d = dev(self);
    d.io_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!d.io_event) return RESULT_FAILED;
    // Without this second event wait_input falls back to short sleeps.
    d.rx_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return RESULT_OK;
}

void setup_queues(void *self, uint32_t in_size, uint32_t out_size) {
    win32_device &d = dev(self);
    COMMTIMEOUTS timeouts{};  // all five 0: requests complete only when every byte moved
    SetCommTimeouts(d.device, &timeouts);
    d.reads_at_once = false;
    d.known_in = 0;
    SetupComm(d.device, in_size, out_size);
    PurgeComm(d.device, PURGE_TXCLEAR);
    PurgeComm(d.device, PURGE_RXCLEAR);
}

void close_device(void *self) {
    win32_device &d = dev(self);
    if (d.device != INVALID_HANDLE_VALUE) settle_lookahead(d, true);
    d.ahead = lookahead_read{};
    if (d.rx_event) CloseHandle(d.rx_event);
    d.rx_event = nullptr;
    if (d.io_event) CloseHandle(d.io_event);
    d.io_event = nullptr;
    if (d.queue_reader != INVALID_HANDLE_VALUE) CloseHandle(d.queue_reader);
    d.queue_reader = INVALID_HANDLE_VALUE;
    if (d.device != INVALID_HANDLE_VALUE) CloseHandle(d.device);
    d.device = INVALID_HANDLE_VALUE;
    d.gone = false;
}

bool line_gone(void *self) { return dev(self).gone; }

void purge(void *self, bool tx, bool rx) {
    win32_device &d = dev(self);
    if (tx) PurgeComm(d.device, PURGE_TXCLEAR);
    if (rx) {
        PurgeComm(d.device, PURGE_RXCLEAR);
        settle_lookahead(d, false);
        d.ahead.held = false;  // the held byte was part of the input queue
        d.known_in = 0;
    }
}

// A request through ntdll without an event (see native_io), reported as
// ReadFile / WriteFile report it: TRUE with *done when it completed at once,
// else FALSE with the error for GetLastError (ERROR_IO_PENDING: it stands).
BOOL start_native(native_rw_fn call, win32_device &d, void *buffer, DWORD count, DWORD *done, OVERLAPPED &ov) {
    ov.Internal = STATUS_STILL_PENDING;
    LARGE_INTEGER offset{};  // a request on an overlapped handle names one; a serial device ignores it
    const LONG status = call(d.device, nullptr, nullptr, nullptr, &ov, buffer, count, &offset, nullptr);
    if (status == static_cast<LONG>(STATUS_STILL_PENDING)) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (status < 0) {  // an error or a warning: nothing moved
        SetLastError(wine_io().dos_error(status));
        return FALSE;
    }
    *done = static_cast<DWORD>(ov.InternalHigh);
    return TRUE;
}

// Starts a read or a write on `ov` (made afresh), with io_event or through
// ntdll; a read of counted bytes `via_reader` is one synchronous read of the
// queue reader, which completes or fails at once.
BOOL start_read(win32_device &d, uint8_t *buffer, DWORD count, DWORD *done, OVERLAPPED &ov, bool via_reader) {
    ov = OVERLAPPED{};
    if (via_reader) return ReadFile(d.queue_reader, buffer, count, done, nullptr);
    if (wine_io().usable()) return start_native(wine_io().read, d, buffer, count, done, ov);
    ov.hEvent = untracked(d.io_event);
    return ReadFile(d.device, buffer, count, done, &ov);
}

BOOL start_write(win32_device &d, const uint8_t *bytes, DWORD count, DWORD *done, OVERLAPPED &ov) {
    ov = OVERLAPPED{};
    // NtWriteFile's buffer is not const in its prototype; it only reads it.
    if (wine_io().usable()) return start_native(wine_io().write, d, const_cast<uint8_t *>(bytes), count, done, ov);
    ov.hEvent = untracked(d.io_event);
    return WriteFile(d.device, bytes, count, done, &ov);
}

// Waits up to `ms` for the request on `ov` that pends: WAIT_OBJECT_0 once
// it completed, WAIT_TIMEOUT, or WAIT_FAILED. A request without an event
// signals the device handle; should the handle be signaled while the request
// still stands (not seen under Wine), the wait goes on in short sleeps.
DWORD wait_request(win32_device &d, const OVERLAPPED &ov, DWORD ms) {
    if (ov.hEvent) return WaitForSingleObject(d.io_event, ms);
    const DWORD start = GetTickCount();
    for (;;) {
        if (!request_pending(ov)) return WAIT_OBJECT_0;
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms) return WAIT_TIMEOUT;
        const DWORD r = WaitForSingleObject(d.device, ms - spent);
        if (r == WAIT_FAILED) return WAIT_FAILED;
        if (r == WAIT_OBJECT_0 && request_pending(ov)) Sleep(1);
    }
}

// A request still pending must not outlive the call: its OVERLAPPED lives on
// our stack. Cancels it, waits until the driver has let go, and returns the
// bytes it moved before the cancel took effect.
DWORD cancel_request(win32_device &d, OVERLAPPED &ov) {
    CancelIo(d.device);
    DWORD moved = 0;
    if (!ov.hEvent) {
        // A cancelled request completes; only a handle that cannot be waited on ends this early.
        while (wait_request(d, ov, WRITE_WAIT_MS) == WAIT_TIMEOUT) {
        }
        return GetOverlappedResult(d.device, &ov, &moved, FALSE) ? moved : 0;
    }
    if (!GetOverlappedResult(d.device, &ov, &moved, TRUE)) return 0;
    return moved;
}

result write(void *self, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    win32_device &d = dev(self);
    *written = 0;
    if (d.gone) return IO_FAILED;
    result outcome = IO_WRITE_TIMEOUT;
    OVERLAPPED ov{};
    uint32_t remaining = count;
    const uint8_t *pos = bytes;
    while (remaining != 0) {
        DWORD done = 0;
        if (!start_write(d, pos, remaining, &done, ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                note_error(d, GetLastError());
                outcome = IO_FAILED;
                break;
            }
            const DWORD wait = wait_request(d, ov, WRITE_WAIT_MS);
            if (wait == WAIT_TIMEOUT) {
                // The port core then discards both queues, TX first.
                cancel_request(d, ov);
                outcome = IO_WRITE_TIMEOUT;
                break;
            }
            if (wait != WAIT_OBJECT_0) {
                cancel_request(d, ov);
                outcome = IO_FAILED;
                break;
            }
            if (!GetOverlappedResult(d.device, &ov, &done, FALSE)) {
                note_error(d, GetLastError());
                outcome = IO_RESULT_FAILED;
                break;
            }
        }
        remaining -= done;
        pos += done;
    }
    if (remaining == 0) outcome = RESULT_OK;
    *written = count - remaining;
    return outcome;
}

result read(void *self, uint8_t *buffer, uint32_t count, uint32_t *got) {
    win32_device &d = dev(self);
    *got = 0;
    if (d.gone) return IO_RESULT_FAILED;
    result outcome = RESULT_OK;
    // The standing read goes first: its byte arrived before the queue's.
    settle_lookahead(d, true);
    uint32_t remaining = count;
    uint8_t *pos = buffer;
    if (d.ahead.held && remaining != 0) {
        *pos++ = d.ahead.byte;
        --remaining;
        d.ahead.held = false;
    }
    // Bytes the queue holds are read "at once": one request that completes
    // inside ReadFile, and may bring fewer should the queue have been
    // purged meanwhile. Any more are waited for, each request bounded.
    // Under Wine the queue reader serves them; the overlapped handle's
    // time-outs then stay as the standing read needs them.
    const bool at_once = remaining != 0 && remaining <= d.known_in;
    const bool via_reader = at_once && d.queue_reader != INVALID_HANDLE_VALUE;
    if (remaining != 0 && !read_timeouts(d, at_once && !via_reader)) {
        *got = count - remaining;
        return *got != 0 ? RESULT_OK : IO_FAILED;
    }
    OVERLAPPED ov{};
    while (remaining != 0) {
        DWORD done = 0;
        if (!start_read(d, pos, remaining, &done, ov, via_reader)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                note_error(d, GetLastError());
                outcome = IO_FAILED;
                break;
            }
            const DWORD wait = wait_request(d, ov, WRITE_WAIT_MS);
            if (wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) {
                cancel_request(d, ov);
                outcome = IO_FAILED;
                break;
            }
            if (!GetOverlappedResult(d.device, &ov, &done, FALSE)) {
                note_error(d, GetLastError());
                // Still pending after its 100 ms: cancelled, so it cannot
                // complete later into a buffer the caller has moved on from.
                if (GetLastError() == ERROR_IO_INCOMPLETE) {
                    const DWORD moved = cancel_request(d, ov);
                    remaining -= moved <= remaining ? moved : remaining;  // bytes that did land count
                }
                outcome = IO_RESULT_FAILED;
                break;
            }
        }
        remaining -= done;
        pos += done;
        d.known_in = done < d.known_in ? d.known_in - done : 0;
        if (at_once) {
            if (remaining == count) outcome = IO_RESULT_FAILED;  // the queue was emptied meanwhile
            break;
        }
    }
    *got = count - remaining;
    return outcome;
}

// One ClearCommError: the line-error bits it fetched and both queue counts
// (the held byte counted as input).
uint32_t fetch_comm_status(win32_device &d, uint32_t *in_count, uint32_t *out_count) {
    settle_lookahead(d, false);
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(d.device, &errors, &stat)) note_error(d, GetLastError());
    uint32_t bits = 0;
    if (errors & CE_RXPARITY) bits |= LINE_PARITY;
    if (errors & CE_OVERRUN) bits |= LINE_OVERRUN;
    if (errors & CE_FRAME) bits |= LINE_FRAMING;
    if (errors & CE_TXFULL) bits |= LINE_TXFULL;
    d.known_in = stat.cbInQue;
    *in_count = stat.cbInQue + (d.ahead.held ? 1u : 0u);
    *out_count = stat.cbOutQue;
    return bits;
}

void status(void *self, uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count) {
    win32_device &d = dev(self);
    *line_errors = fetch_comm_status(d, in_count, out_count) | d.held_errors;
    d.held_errors = 0;
    if (*out_count == 0 || d.last_out == 0) d.drain_since_us = monotonic_us();
    d.last_out = *out_count;
}

void clear_break(void *self) { ClearCommBreak(dev(self).device); }

// A device without modem lines (a pseudo-terminal behind Wine's COM port, a
// virtual port) refuses RTS every time; under Wine each refusal is a round
// trip through the server on the protocol's critical path, twice an
// exchange. One refusal is taken as the device's answer until the close.
result set_rts(void *self, int on) {
    win32_device &d = dev(self);
    if (d.rts_refused) return IO_FAILED;
    if (EscapeCommFunction(d.device, on ? SETRTS : CLRRTS)) return RESULT_OK;
    d.rts_refused = GetLastError() == ERROR_NOT_SUPPORTED || GetLastError() == ERROR_INVALID_FUNCTION;
    return IO_FAILED;
}

// While a unit streams in, a wait sleeps so that its bytes gather instead of
// waking for the first of them (as the termios backend does; see there):
// for the bytes the caller expects less the last few, at the pace measured
// over this unit's gathers (never slower than the line's speed), else for
// GATHER_US; never longer than GATHER_MAX_US. A gather that brought nothing
// means the unit paused: the next wait stands a read on the device again.
constexpr uint64_t GATHER_MAX_US = 20000;

bool gather(win32_device &d, const input_wait &wait) {
    if (!d.clock->real() || d.stream_paused) return false;
    if (wait.expected != 0 && wait.expected <= LAST_BYTES) return false;
    const uint64_t sleep_us = gather_sleep_us(wait, d.gathered_us, d.gathered_bytes, d.char_us, GATHER_MAX_US);
    const uint64_t start = monotonic_us();
    const bool stopped = precise_pause(sleep_us, wait.stop);
    uint32_t came = 0, out = 0;
    d.held_errors |= fetch_comm_status(d, &came, &out);
    d.gathered_us += monotonic_us() - start;
    d.gathered_bytes += came;
    d.stream_paused = came == 0 && !stopped;
    return true;
}

// A device that refuses a read, or completes one with nothing, and is not
// gone: the wait's time passes (a stop still ends it), where a retry at once
// would have the caller spin on the failing read until its deadline.
void let_wait_pass(win32_device &d, const input_wait &wait) {
    if (d.gone) return;  // a lost line reports at once
    if (!d.clock->real()) {
        d.clock->pause(wait.max_ms);
        return;
    }
    precise_pause(static_cast<uint64_t>(wait.max_ms) * 1000u, wait.stop);
}

void wait_input(void *self, const input_wait &wait) {
    win32_device &d = dev(self);
    lookahead_read &ahead = d.ahead;
    if (wait.max_ms == 0 || d.gone) return;
    if (!d.rx_event) {
        d.clock->pause(1);
        return;
    }
    settle_lookahead(d, false);
    if (ahead.held) return;
    if (wait.streaming && gather(d, wait)) return;
    if (!wait.streaming) {
        d.gathered_us = 0;  // a new unit: its pace is measured afresh
        d.gathered_bytes = 0;
    }
    if (!ahead.pending) {
        if (!read_timeouts(d, false)) {
            d.clock->pause(1);  // the device refuses the setting; the caller's deadline still runs
            return;
        }
        ahead.ov = OVERLAPPED{};
        ahead.ov.hEvent = d.rx_event;
        DWORD n = 0;
        if (ReadFile(d.device, &ahead.byte, 1, &n, &ahead.ov)) {
            ahead.held = n == 1;
            if (!ahead.held) let_wait_pass(d, wait);
            d.stream_paused = false;
            return;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            note_error(d, GetLastError());
            let_wait_pass(d, wait);
            return;
        }
        ahead.pending = true;
    }
    // The standing read completes with the next byte; a stop ends the wait too.
    HANDLE handles[2] = {d.rx_event, wait.stop ? static_cast<HANDLE>(wait.stop->event) : nullptr};
    const DWORD r = WaitForMultipleObjects(handles[1] ? 2 : 1, handles, FALSE, wait.max_ms);
    if (r == WAIT_OBJECT_0) {
        settle_lookahead(d, false);
        d.stream_paused = false;
    } else if (r == WAIT_OBJECT_0 + 1) {
        stop_signal_take(*wait.stop);
    }
}

// No event tells when the output queue has emptied: the wait sleeps for the
// line time the bytes the last status counted still need, but no longer than
// the drain has taken so far (at least a quarter character), so that a port
// that moves its bytes faster than its baud rate is looked at again soon.
bool wait_output(void *self, uint32_t max_ms, const stop_signal *stop) {
    win32_device &d = dev(self);
    if (max_ms == 0 || d.last_out == 0) return false;
    if (!d.clock->real()) {
        d.clock->pause(1);
        return false;
    }
    const uint64_t so_far = monotonic_us() - d.drain_since_us;
    uint64_t wait_us = static_cast<uint64_t>(d.last_out) * d.char_us;
    const uint64_t bound = so_far > d.char_us / 4 ? so_far : d.char_us / 4;
    if (wait_us > bound) wait_us = bound;
    if (wait_us > static_cast<uint64_t>(max_ms) * 1000u) wait_us = static_cast<uint64_t>(max_ms) * 1000u;
    return precise_pause(wait_us, stop);
}

constexpr port_backend win32_backend = {
    "win32",     open_device, read_state, apply_state, create_event, setup_queues, close_device,
    write,       read,        status,     clear_break, set_rts,      purge,        wait_input,
    wait_output, nullptr,     line_gone,
    true,  // a write request completes only when its bytes have left the line
};

}  // namespace

const port_backend &platform_backend() { return win32_backend; }

const char *platform_device_name(int port_index) {
    return port_index_valid(port_index) ? port_name_table[port_index] : nullptr;
}

}  // namespace tvk
