// The portable core of the serial port: the port record, the input buffer
// and the byte primitives, each reaching the device through the backend in
// use.
#include "port/port.h"

#include "platform/net_address.h"

namespace tvk {

port_state_t port_state{};

namespace {
// drain_output blocks this long per turn at most, then asks the queue again.
constexpr uint32_t DRAIN_WAIT_MS = 10;
// A write request that waits for its bytes to leave is given this share of
// the write bound, so that it completes within it with room to spare.
constexpr uint32_t WRITE_PIECE_MS = WRITE_WAIT_MS / 2;

port_input &input() { return port_state.input; }
}  // namespace

void port_drop_input() {
    input().head = 0;
    input().count = 0;
    input().waiting = 0;
}

const port_backend &current_backend() {
    if (port_state.installed_backend) return *port_state.installed_backend;
    return port_state.bound_backend ? *port_state.bound_backend : platform_backend();
}

void port_use_backend(const port_backend *backend) { port_state.installed_backend = backend; }

const port_backend &backend_for_port(int port_index) {
    if (port_state.installed_backend) return *port_state.installed_backend;
    const port_backend *net = network_backend();
    if (net && device_scheme(platform_device_name(port_index)) != net_scheme::none) return *net;
    return platform_backend();
}

void port_bind_backend(const port_backend *backend) { port_state.bound_backend = backend; }

void port_reset() {
    if (port_state.port.is_open) current_backend().close_device();
    port_state.port = port_record{};
    port_state.comm_errors = 0;
    port_drop_input();
    port_state.bound_backend = nullptr;
}

port_record *port_get() { return the_port.is_open ? &the_port : nullptr; }

bool port_line_gone() {
    if (!port_get()) return false;
    const port_backend &dev = current_backend();
    return dev.line_gone != nullptr && dev.line_gone();
}

uint32_t bits_per_character(const line_params &line) {
    const uint32_t parity_bits = line.parity == 0 ? 0 : 1;
    const uint32_t stop_bits = line.stop_bits == 0 ? 1 : 2;
    return 1 + line.data_bits + parity_bits + stop_bits;  // start bit first
}

uint32_t write_piece_bytes(const line_params &line) {
    const uint32_t bits = bits_per_character(line);
    const uint64_t bytes = static_cast<uint64_t>(line.baud_rate) * WRITE_PIECE_MS / (1000u * bits);
    return bytes == 0 ? 1 : static_cast<uint32_t>(bytes);
}

int32_t port_write(port_record *port, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    uint32_t dummy = 0;
    if (!written) written = &dummy;
    *written = 0;
    if (!port || !port->is_open) return IO_NOT_OPEN;
    if (count == 0) return 0;
    const port_backend &dev = current_backend();
    // Where a request completes only once its bytes have left, a long frame
    // goes out in pieces that each leave within the bound at this speed.
    const uint32_t piece = dev.writes_wait_for_line ? write_piece_bytes(port->line) : count;
    int32_t result = 0;
    while (*written < count) {
        const uint32_t n = count - *written < piece ? count - *written : piece;
        uint32_t moved = 0;
        result = dev.write(bytes + *written, n, &moved);
        *written += moved;
        if (result != 0) break;
    }
    if (result == IO_WRITE_TIMEOUT) {
        // The line does not take the bytes: whatever is queued either way is
        // stale now. Output first, then input.
        dev.purge(true, true);
        port_drop_input();
    }
    return result;
}

namespace {
// `got` bytes were read from the device: that many fewer are still waiting there.
void note_read(uint32_t got) {
    port_input &in = input();
    in.waiting = got < in.waiting ? in.waiting - got : 0;
}

// Takes up to `count` held bytes.
uint32_t take_held(uint8_t *buffer, uint32_t count) {
    port_input &in = input();
    const uint32_t n = count < in.count ? count : in.count;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = in.bytes[in.head + i];
    in.head += n;
    in.count -= n;
    if (in.count == 0) in.head = 0;
    return n;
}

// One read into the input buffer: every byte the driver last said was
// waiting (as many as fit), or one byte when it said none, as a single read
// would wait for it. 0, or the read's failure when it brought nothing.
int32_t fill_input() {
    port_input &in = input();
    uint32_t want = in.waiting == 0 ? 1 : in.waiting;
    if (want > INPUT_BUFFER_SIZE) want = INPUT_BUFFER_SIZE;
    uint32_t got = 0;
    const int32_t result = current_backend().read(in.bytes, want, &got);
    in.head = 0;
    in.count = got;
    note_read(got);
    return got > 0 ? 0 : result;
}
}  // namespace

int32_t port_read(port_record *port, uint8_t *buffer, uint32_t count, uint32_t *got) {
    uint32_t dummy = 0;
    if (!got) got = &dummy;
    *got = 0;
    if (!port || !port->is_open) return IO_NOT_OPEN;
    if (count == 0) return 0;
    // Held bytes arrived first; the rest comes from the device.
    *got = take_held(buffer, count);
    if (*got == count) return 0;
    uint32_t more = 0;
    const int32_t result = current_backend().read(buffer + *got, count - *got, &more);
    *got += more;
    note_read(more);
    return result;
}

int32_t port_put_byte(uint8_t b) {
    port_record *port = port_get();
    if (!port) return IO_NOT_OPEN;
    uint32_t written = 0;
    port_write(port, &b, 1, &written);  // a failed write is not reported here
    return 0;
}

int32_t port_get_byte(uint8_t *out) {
    if (!port_get()) return IO_NOT_OPEN;
    if (input().count == 0) {
        const int32_t result = fill_input();
        if (input().count == 0) return result;
    }
    uint8_t b = 0;
    take_held(&b, 1);
    if (out) *out = b;
    return 0;
}

namespace {
// One status fetch: error flags into comm_errors (cleared in the driver), and
// both queue counts.
void fetch_status(uint32_t *in_count, uint32_t *out_count) {
    uint32_t errors = 0, in = 0, out = 0;
    current_backend().status(&errors, &in, &out);
    comm_errors = errors;
    input().waiting = in;
    if (in_count) *in_count = in;
    if (out_count) *out_count = out;
}
int32_t clamp_count(uint32_t n) { return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n); }
}  // namespace

int32_t port_in_count() {
    if (!port_get()) return IO_NOT_OPEN;
    // While bytes are held the device is not asked: they come first anyway.
    if (input().count != 0) return clamp_count(input().count);
    uint32_t in = 0;
    fetch_status(&in, nullptr);
    return clamp_count(in);
}

int32_t port_out_count() {
    if (!port_get()) return IO_NOT_OPEN;
    uint32_t out = 0;
    fetch_status(nullptr, &out);
    if (out != 0) current_backend().clear_break();
    return clamp_count(out);
}

void drain_output() {
    // Ends when the queue is empty or the port or line is gone; blocks on the
    // device between the checks instead of spinning.
    while (!port_line_gone() && port_out_count() > 0) current_backend().wait_output(DRAIN_WAIT_MS);
}

int32_t port_set_rts(int on) {
    if (!port_get()) return IO_NOT_OPEN;
    return current_backend().set_rts(on);
}

int32_t port_line_errors(uint32_t *bits) {
    if (!port_get()) return IO_NOT_OPEN;
    fetch_status(nullptr, nullptr);
    uint32_t mask = bits ? *bits : 0;
    mask |= comm_errors & (LINE_PARITY | LINE_OVERRUN | LINE_FRAMING | LINE_TXFULL);
    if (bits) *bits = mask;
    return static_cast<int32_t>(mask);
}

void port_purge(bool tx, bool rx) {
    if (!port_get()) return;
    current_backend().purge(tx, rx);
    if (rx) port_drop_input();  // the held bytes are part of the input queue
}

void port_wait_input(uint32_t max_ms) {
    if (!port_get()) {
        current_backend().sleep_ms(max_ms);
        return;
    }
    // Input held, or a line that is gone: nothing to wait for.
    if (input().count != 0 || port_line_gone()) return;
    current_backend().wait_input(max_ms);
}

uint32_t tick_ms() { return current_backend().tick_ms(); }
void sleep_ms(uint32_t ms) { current_backend().sleep_ms(ms); }

}  // namespace tvk
