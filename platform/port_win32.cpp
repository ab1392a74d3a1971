// The Win32 backend: "com1".."com4" opened as overlapped communications
// devices. Every read and write is one overlapped request on io_event,
// bounded by a 100 ms wait; the driver's own time-outs are all zero.
//
// dcb_fields.h (with line_codes.h) comes before windows.h: winbase.h
// defines PARITY_NONE and friends as macros.
#include "platform/dcb_fields.h"
#include "platform/port_backend.h"

#include <windows.h>

namespace tvk {
namespace {

constexpr const char *port_name_table[4] = {"com1", "com2", "com3", "com4"};

HANDLE device = INVALID_HANDLE_VALUE;
HANDLE io_event = nullptr;
DCB dcb{};
// The device went away (a USB adapter unplugged): the driver refuses every
// request with one of these errors. Sticky until close.
bool gone = false;
void note_error(DWORD error) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
        error == ERROR_INVALID_HANDLE)
        gone = true;
}

// Waiting for input. WaitCommEvent is no use here: under Wine it spins a
// core while it waits. Instead wait_input keeps one overlapped one-byte read
// standing on the device (on rx_event, apart from io_event); the read
// completes the moment a byte arrives, and that byte is held here, in front
// of the driver's queue, until port_read takes it. The queue counts include
// it, so the layer above sees the same bytes in the same order.
HANDLE rx_event = nullptr;
struct lookahead_read {
    OVERLAPPED ov;
    uint8_t byte;
    bool pending;  // the read is standing on the device
    bool held;     // `byte` arrived and has not been taken
};
lookahead_read ahead{};

// Collects a finished standing read. With `cancel` a read still standing is
// cancelled first, so that no request outlives the caller's operation.
void settle_lookahead(bool cancel) {
    if (!ahead.pending) return;
    if (cancel) CancelIoEx(device, &ahead.ov);
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(device, &ahead.ov, &n, cancel ? TRUE : FALSE);
    if (!ok && !cancel && GetLastError() == ERROR_IO_INCOMPLETE) return;  // still standing
    ahead.pending = false;
    if (ok && n == 1) ahead.held = true;
}

bool open_device(int port_index) {
    device = CreateFileA(port_name_table[port_index], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ahead = lookahead_read{};
    gone = false;
    return device != INVALID_HANDLE_VALUE;
}

bool read_state() {
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
    return GetCommState(device, &dcb) != 0;
}

bool apply_state(const line_params &line) {
    set_dcb_fields(dcb, line);
    return SetCommState(device, &dcb) != 0;
}

bool create_event() {
    io_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!io_event) return false;
    // Without this second event wait_input falls back to short sleeps.
    rx_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return true;
}

void setup_queues(uint32_t in_size, uint32_t out_size) {
    COMMTIMEOUTS timeouts{};  // all five 0: requests complete only when every byte moved
    SetCommTimeouts(device, &timeouts);
    SetupComm(device, in_size, out_size);
    PurgeComm(device, PURGE_TXCLEAR);
    PurgeComm(device, PURGE_RXCLEAR);
}

void close_device() {
    if (device != INVALID_HANDLE_VALUE) settle_lookahead(true);
    ahead = lookahead_read{};
    if (rx_event) CloseHandle(rx_event);
    rx_event = nullptr;
    if (io_event) CloseHandle(io_event);
    io_event = nullptr;
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    gone = false;
}

bool line_gone() { return gone; }

void purge(bool tx, bool rx) {
    if (tx) PurgeComm(device, PURGE_TXCLEAR);
    if (rx) {
        PurgeComm(device, PURGE_RXCLEAR);
        settle_lookahead(false);
        ahead.held = false;  // the held byte was part of the input queue
    }
}

// A request still pending must not outlive the call: its OVERLAPPED lives on
// our stack. Cancels it, waits until the driver has let go, and returns the
// bytes it moved before the cancel took effect.
DWORD cancel_request(OVERLAPPED &ov) {
    CancelIo(device);
    DWORD moved = 0;
    if (!GetOverlappedResult(device, &ov, &moved, TRUE)) return 0;
    return moved;
}

int32_t write(const uint8_t *bytes, uint32_t count, uint32_t *written) {
    *written = 0;
    if (gone) return IO_FAILED;
    int32_t result = IO_WRITE_TIMEOUT;
    ResetEvent(io_event);
    OVERLAPPED ov{};
    ov.hEvent = io_event;
    uint32_t remaining = count;
    const uint8_t *pos = bytes;
    while (remaining != 0) {
        DWORD done = 0;
        if (!WriteFile(device, pos, remaining, &done, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                note_error(GetLastError());
                result = IO_FAILED;
                break;
            }
            const DWORD wait = WaitForSingleObject(io_event, WRITE_WAIT_MS);
            if (wait == WAIT_TIMEOUT) {
                // The port core then discards both queues, TX first.
                cancel_request(ov);
                result = IO_WRITE_TIMEOUT;
                break;
            }
            if (wait != WAIT_OBJECT_0) {
                cancel_request(ov);
                result = IO_FAILED;
                break;
            }
            if (!GetOverlappedResult(device, &ov, &done, FALSE)) {
                result = IO_RESULT_FAILED;
                break;
            }
        }
        remaining -= done;
        pos += done;
    }
    if (remaining == 0) result = 0;
    *written = count - remaining;
    return result;
}

int32_t read(uint8_t *buffer, uint32_t count, uint32_t *got) {
    *got = 0;
    if (gone) return IO_RESULT_FAILED;
    int32_t result = 0;
    // The standing read goes first: its byte arrived before the queue's.
    settle_lookahead(true);
    uint32_t remaining = count;
    uint8_t *pos = buffer;
    if (ahead.held && remaining != 0) {
        *pos++ = ahead.byte;
        --remaining;
        ahead.held = false;
    }
    ResetEvent(io_event);
    OVERLAPPED ov{};
    ov.hEvent = io_event;
    while (remaining != 0) {
        DWORD done = 0;
        if (!ReadFile(device, pos, remaining, &done, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                note_error(GetLastError());
                result = IO_FAILED;
                break;
            }
            const DWORD wait = WaitForSingleObject(io_event, WRITE_WAIT_MS);
            if (wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) {
                cancel_request(ov);
                result = IO_FAILED;
                break;
            }
            if (!GetOverlappedResult(device, &ov, &done, FALSE)) {
                // Still pending after its 100 ms: cancelled, so it cannot
                // complete later into a buffer the caller has moved on from.
                if (GetLastError() == ERROR_IO_INCOMPLETE) {
                    const DWORD moved = cancel_request(ov);
                    remaining -= moved <= remaining ? moved : remaining;  // bytes that did land count
                }
                result = IO_RESULT_FAILED;
                break;
            }
        }
        remaining -= done;
        pos += done;
    }
    *got = count - remaining;
    return result;
}

void status(uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count) {
    settle_lookahead(false);
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(device, &errors, &stat)) note_error(GetLastError());
    uint32_t bits = 0;
    if (errors & CE_RXPARITY) bits |= LINE_PARITY;
    if (errors & CE_OVERRUN) bits |= LINE_OVERRUN;
    if (errors & CE_FRAME) bits |= LINE_FRAMING;
    if (errors & CE_TXFULL) bits |= LINE_TXFULL;
    *line_errors = bits;
    *in_count = stat.cbInQue + (ahead.held ? 1u : 0u);
    *out_count = stat.cbOutQue;
}

void clear_break() { ClearCommBreak(device); }

int32_t set_rts(int on) {
    return static_cast<int32_t>(EscapeCommFunction(device, on ? SETRTS : CLRRTS));
}

void wait_input(uint32_t max_ms) {
    if (max_ms == 0 || gone) return;
    if (!rx_event) {
        Sleep(1);
        return;
    }
    settle_lookahead(false);
    if (ahead.held) return;
    if (!ahead.pending) {
        ahead.ov = OVERLAPPED{};
        ahead.ov.hEvent = rx_event;
        ResetEvent(rx_event);
        DWORD n = 0;
        if (ReadFile(device, &ahead.byte, 1, &n, &ahead.ov)) {
            ahead.held = n == 1;
            if (!ahead.held) Sleep(1);  // a read that moved nothing must not make the caller spin
            return;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            note_error(GetLastError());
            Sleep(1);  // the device refuses reads; the caller's deadline still runs
            return;
        }
        ahead.pending = true;
    }
    if (WaitForSingleObject(rx_event, max_ms) == WAIT_OBJECT_0) settle_lookahead(false);
}

void wait_output(uint32_t max_ms) {
    // No event tells when the output queue has emptied; the caller asks the
    // queue again after a millisecond's pause.
    if (max_ms != 0) Sleep(1);
}

uint32_t now_ms() { return GetTickCount(); }
void pause_ms(uint32_t ms) { Sleep(ms); }

constexpr port_backend win32_backend = {
    "win32",     open_device, read_state, apply_state, create_event, setup_queues, close_device,
    write,       read,        status,     clear_break, set_rts,      purge,        wait_input,
    wait_output, now_ms,      pause_ms,   line_gone,
    true,  // a write request completes only when its bytes have left the line
};

}  // namespace

const port_backend &platform_backend() { return win32_backend; }

const char *platform_device_name(int port_index) {
    return port_index >= 0 && port_index <= 3 ? port_name_table[port_index] : nullptr;
}

}  // namespace tvk
