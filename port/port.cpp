// The portable core of the serial port: the port record and the byte
// primitives, each reaching the device through the backend in use.
#include "port/port.h"

#include "platform/net_address.h"

namespace tvk {

port_state_t port_state{};

namespace {
// drain_output blocks this long per turn at most, then asks the queue again.
constexpr uint32_t DRAIN_WAIT_MS = 10;
}  // namespace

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
    port_state.bound_backend = nullptr;
}

port_record *port_get() { return the_port.is_open ? &the_port : nullptr; }

int32_t port_write(port_record *port, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    uint32_t dummy = 0;
    if (!written) written = &dummy;
    *written = 0;
    if (!port || !port->is_open) return IO_NOT_OPEN;
    if (count == 0) return 0;
    return current_backend().write(bytes, count, written);  // purges both queues on -5010
}

int32_t port_read(port_record *port, uint8_t *buffer, uint32_t count, uint32_t *got) {
    uint32_t dummy = 0;
    if (!got) got = &dummy;
    *got = 0;
    if (!port || !port->is_open) return IO_NOT_OPEN;
    if (count == 0) return 0;
    return current_backend().read(buffer, count, got);
}

int32_t port_put_byte(uint8_t b) {
    port_record *port = port_get();
    if (!port) return IO_NOT_OPEN;
    uint32_t written = 0;
    port_write(port, &b, 1, &written);  // a failed write is not reported here
    return 0;
}

int32_t port_get_byte(uint8_t *out) {
    port_record *port = port_get();
    if (!port) return IO_NOT_OPEN;
    uint8_t b = 0;
    uint32_t got = 0;
    const int32_t result = port_read(port, &b, 1, &got);
    if (out && got == 1) *out = b;
    return result;
}

namespace {
// One status fetch: error flags into comm_errors (cleared in the driver), and
// both queue counts.
void fetch_status(uint32_t *in_count, uint32_t *out_count) {
    uint32_t errors = 0, in = 0, out = 0;
    current_backend().status(&errors, &in, &out);
    comm_errors = errors;
    if (in_count) *in_count = in;
    if (out_count) *out_count = out;
}
int32_t clamp_count(uint32_t n) { return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n); }
}  // namespace

int32_t port_in_count() {
    if (!port_get()) return IO_NOT_OPEN;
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
    // Ends when the queue is empty or the port is gone; blocks on the device
    // between the checks instead of spinning.
    while (port_out_count() > 0) current_backend().wait_output(DRAIN_WAIT_MS);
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
    if (port_get()) current_backend().purge(tx, rx);
}

void port_wait_input(uint32_t max_ms) {
    if (port_get())
        current_backend().wait_input(max_ms);
    else
        current_backend().sleep_ms(max_ms);
}

uint32_t tick_ms() { return current_backend().tick_ms(); }
void sleep_ms(uint32_t ms) { current_backend().sleep_ms(ms); }

}  // namespace tvk
