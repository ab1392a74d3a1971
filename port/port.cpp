// The portable core of the serial port: the port record, the input buffer
// and the byte primitives of a line, each reaching the device through the
// backend in use.
#include "port/port.h"

#include "line.h"
#include "platform/net_address.h"

namespace tvk {

namespace {
// drain_output hands the backend this long per turn at most, then asks the
// queue again; the backend sleeps for the line time the bytes need.
constexpr uint32_t DRAIN_WAIT_MS = 1000;
// A line without a stop signal (the system gave none) waits in slices this
// long, so that a stop request from another thread is still seen within
// 10 ms.
constexpr uint32_t STOP_SLICE_MS = 4;
// A write request that waits for its bytes to leave is given this share of
// the write bound, so that it completes within it with room to spare.
constexpr uint32_t WRITE_PIECE_MS = WRITE_WAIT_MS / 2;
// A write request this long on the line or longer tells whether the port
// completes requests at the line's pace or at once.
constexpr uint32_t JUDGE_WRITE_MS = 8;
}  // namespace

void port_drop_input(line &ln) {
    port_input &in = ln.port.input;
    in.head = 0;
    in.count = 0;
    in.waiting = 0;
}

port_device current_device(line &ln) {
    port_part &p = ln.port;
    if (p.installed.backend) return p.installed;
    return port_device{p.bound ? p.bound : &platform_backend(), &p.device};
}

void port_use_backend(line &ln, const port_backend *backend, void *self) {
    ln.port.installed = port_device{backend, backend ? self : nullptr};
}

const port_backend &backend_for_device(line &ln, const char *device) {
    if (ln.port.installed.backend) return *ln.port.installed.backend;
    const port_backend *net = network_backend();
    if (net && device_scheme(device) != net_scheme::none) return *net;
    return platform_backend();
}

void port_reset(line &ln) {
    port_part &p = ln.port;
    stop_signal_open(p.stop);  // without one, the waits fall back to slices
    if (p.record.is_open) {
        const port_device d = current_device(ln);
        d.backend->close_device(d.self);
    }
    p.record = port_record{};
    p.comm_errors = 0;
    port_drop_input(ln);
    p.bound = nullptr;
}

void port_release(line &ln) { stop_signal_close(ln.port.stop); }

void port_wake(line &ln) { stop_signal_raise(ln.port.stop); }

port_record *port_get(line &ln) { return ln.port.record.is_open ? &ln.port.record : nullptr; }

bool port_line_gone(line &ln) {
    if (!port_get(ln)) return false;
    const port_device d = current_device(ln);
    return d.backend->line_gone != nullptr && d.backend->line_gone(d.self);
}

uint32_t bits_per_character(const line_params &line) { return character_bits(line); }

uint32_t write_piece_bytes(const line_params &line) {
    const uint32_t bits = bits_per_character(line);
    const uint64_t bytes = static_cast<uint64_t>(line.baud_rate) * WRITE_PIECE_MS / (1000u * bits);
    return bytes == 0 ? 1 : static_cast<uint32_t>(bytes);
}

namespace {
// Milliseconds `count` characters take on the line.
uint32_t line_time_ms(const line_params &line, uint32_t count) {
    return static_cast<uint32_t>(static_cast<uint64_t>(count) * bits_per_character(line) * 1000u / line.baud_rate);
}
}  // namespace

result port_write(line &ln, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    uint32_t dummy = 0;
    if (!written) written = &dummy;
    *written = 0;
    port_record *port = port_get(ln);
    if (!port) return IO_NOT_OPEN;
    if (count == 0) return RESULT_OK;
    const port_device d = current_device(ln);
    // Where a request may complete only once its bytes have left (a Win32
    // device), a frame goes out in pieces that each leave within the bound
    // at this speed. A port that completes a piece in less than half its
    // line time takes bytes faster than the line moves them (a USB adapter,
    // a virtual port): from then on it gets the rest of a frame, and the
    // frames after it, in one request. Should a whole frame then take half
    // its line time after all, pieces again.
    bool &whole = ln.port.takes_frames_whole;
    const bool pieces = d.backend->writes_wait_for_line && !whole;
    uint32_t piece = pieces ? write_piece_bytes(port->line) : count;
    result outcome = RESULT_OK;
    while (*written < count) {
        const uint32_t n = count - *written < piece ? count - *written : piece;
        uint32_t moved = 0;
        const uint32_t started = ln.clock.now();
        outcome = d.backend->write(d.self, bytes + *written, n, &moved);
        *written += moved;
        if (outcome != RESULT_OK) break;
        // Only a request long enough on the line tells (the clock counts milliseconds).
        const uint32_t line_ms = line_time_ms(port->line, n);
        if (!d.backend->writes_wait_for_line || line_ms < JUDGE_WRITE_MS) continue;
        const bool at_once = 2 * (ln.clock.now() - started) < line_ms;
        if (at_once && piece < count) piece = count;
        whole = at_once;
    }
    if (outcome == IO_WRITE_TIMEOUT) {
        // The line does not take the bytes: whatever is queued either way is
        // stale now. Output first, then input.
        d.backend->purge(d.self, true, true);
        port_drop_input(ln);
    }
    return outcome;
}

namespace {
// `got` bytes were read from the device: that many fewer are still waiting there.
void note_read(port_input &in, uint32_t got) { in.waiting = got < in.waiting ? in.waiting - got : 0; }

// Takes up to `count` held bytes.
uint32_t take_held(port_input &in, uint8_t *buffer, uint32_t count) {
    const uint32_t n = count < in.count ? count : in.count;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = in.bytes[in.head + i];
    in.head += n;
    in.count -= n;
    if (in.count == 0) in.head = 0;
    return n;
}

// One read into the input buffer: every byte the driver last said was
// waiting (as many as fit), or one byte when it said none, as a single read
// would wait for it. RESULT_OK, or the read's failure when it brought nothing.
result fill_input(line &ln) {
    port_input &in = ln.port.input;
    uint32_t want = in.waiting == 0 ? 1 : in.waiting;
    if (want > INPUT_BUFFER_SIZE) want = INPUT_BUFFER_SIZE;
    uint32_t got = 0;
    const port_device d = current_device(ln);
    const result outcome = d.backend->read(d.self, in.bytes, want, &got);
    in.head = 0;
    in.count = got;
    note_read(in, got);
    return got > 0 ? RESULT_OK : outcome;
}
}  // namespace

uint32_t port_peek_input(line &ln, const uint8_t **bytes, result *failure) {
    *failure = RESULT_OK;
    if (!port_get(ln)) {
        *failure = IO_NOT_OPEN;
        return 0;
    }
    port_input &in = ln.port.input;
    if (in.count == 0) *failure = fill_input(ln);
    *bytes = in.bytes + in.head;
    return in.count;
}

void port_take_input(line &ln, uint32_t n) {
    port_input &in = ln.port.input;
    if (n > in.count) n = in.count;
    in.head += n;
    in.count -= n;
    if (in.count == 0) in.head = 0;
}

result port_get_byte(line &ln, uint8_t *out) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    port_input &in = ln.port.input;
    if (in.count == 0) {
        const result outcome = fill_input(ln);
        if (in.count == 0) return outcome;
    }
    uint8_t b = 0;
    take_held(in, &b, 1);
    if (out) *out = b;
    return RESULT_OK;
}

namespace {
// One status fetch: error flags into comm_errors (cleared in the driver), and
// both queue counts.
void fetch_status(line &ln, uint32_t *in_count, uint32_t *out_count) {
    uint32_t errors = 0, in = 0, out = 0;
    const port_device d = current_device(ln);
    d.backend->status(d.self, &errors, &in, &out);
    ln.port.comm_errors = errors;
    ln.port.input.waiting = in;
    if (in_count) *in_count = in;
    if (out_count) *out_count = out;
}
int32_t clamp_count(uint32_t n) { return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n); }
}  // namespace

int32_t port_in_count(line &ln) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    // While bytes are held the device is not asked: they come first anyway.
    if (ln.port.input.count != 0) return clamp_count(ln.port.input.count);
    uint32_t in = 0;
    fetch_status(ln, &in, nullptr);
    return clamp_count(in);
}

int32_t port_out_count(line &ln) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    uint32_t out = 0;
    fetch_status(ln, nullptr, &out);
    if (out != 0) {
        const port_device d = current_device(ln);
        d.backend->clear_break(d.self);
    }
    return clamp_count(out);
}

bool drain_output(line &ln, bool (*stop_pending)(const line &)) {
    // Ends when the queue is empty or the port or line is gone; blocks on the
    // device between the checks instead of spinning. Without a stop signal
    // the turns are short, so that a pending stop is still seen in time.
    const stop_signal *stop = stop_signal_ready(ln.port.stop) ? &ln.port.stop : nullptr;
    const uint32_t turn = stop ? DRAIN_WAIT_MS : STOP_SLICE_MS;
    for (;;) {
        if (stop_pending && stop_pending(ln)) return true;
        if (port_line_gone(ln) || port_out_count(ln) <= 0) return false;
        const port_device d = current_device(ln);
        if (d.backend->wait_output(d.self, turn, stop) && !stop_pending) return true;
    }
}

result port_set_rts(line &ln, int on) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    const port_device d = current_device(ln);
    return d.backend->set_rts(d.self, on);
}

int32_t port_line_errors(line &ln, uint32_t *bits) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    fetch_status(ln, nullptr, nullptr);
    uint32_t mask = bits ? *bits : 0;
    mask |= ln.port.comm_errors & (LINE_PARITY | LINE_OVERRUN | LINE_FRAMING | LINE_TXFULL);
    if (bits) *bits = mask;
    return static_cast<int32_t>(mask);
}

void port_purge(line &ln, bool tx, bool rx) {
    if (!port_get(ln)) return;
    const port_device d = current_device(ln);
    d.backend->purge(d.self, tx, rx);
    if (rx) port_drop_input(ln);  // the held bytes are part of the input queue
}

void port_wait_input(line &ln, uint32_t max_ms, input_hint hint) {
    if (!port_get(ln)) {
        sleep_ms(ln, max_ms);
        return;
    }
    // Input held, or a line that is gone: nothing to wait for.
    if (ln.port.input.count != 0 || port_line_gone(ln)) return;
    input_wait wait;
    wait.max_ms = max_ms;
    wait.streaming = hint.streaming;
    wait.expected = hint.expected;
    if (stop_signal_ready(ln.port.stop))
        wait.stop = &ln.port.stop;
    else if (wait.max_ms > STOP_SLICE_MS)
        wait.max_ms = STOP_SLICE_MS;
    const port_device d = current_device(ln);
    d.backend->wait_input(d.self, wait);
}

uint32_t tick_ms(line &ln) { return ln.clock.now(); }

void sleep_ms(line &ln, uint32_t ms, pause_then next) {
    if (port_get(ln)) {
        const port_device d = current_device(ln);
        if (d.backend->flush) d.backend->flush(d.self);
    }
    ln.clock.pause(ms, next);
}

}  // namespace tvk
