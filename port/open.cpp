// Opening and closing the port: the port's two states, closed and open.
#include "port/port.h"
#include "port/settings.h"

namespace tvk {

namespace {
constexpr int32_t OPEN_FAILED = TVK_FAILED;
constexpr int32_t OPEN_BAD_SETTINGS = TVK_BAD_ARGUMENT;
}  // namespace

int32_t port_open(int32_t port_index, tvk_comprm *settings) {
    if (the_port.is_open) return OPEN_FAILED;  // the open port is left alone
    if (port_index < 0 || port_index > 3) return OPEN_FAILED;
    if (!settings) return OPEN_BAD_SETTINGS;
    const port_backend &dev = backend_for_port(port_index);  // by the device name's scheme

    if (!dev.open_device(port_index)) return OPEN_FAILED;
    port_bind_backend(&dev);
    auto fail = [&dev](int32_t code) {
        dev.close_device();
        port_bind_backend(nullptr);
        the_port.is_open = 0;
        return code;
    };
    if (!dev.read_state()) return fail(OPEN_FAILED);
    if (!settings_valid(*settings)) return fail(OPEN_BAD_SETTINGS);

    fill_port_record(the_port, *settings);
    rewrite_reserved(*settings);

    if (!dev.apply_state(the_port.line)) return fail(OPEN_FAILED);
    if (!dev.create_event()) return fail(IO_FAILED);
    dev.setup_queues(DRIVER_QUEUE_SIZE, DRIVER_QUEUE_SIZE);  // timeouts 0, purge TX then RX

    port_drop_input();
    the_port.is_open = 1;
    dev.set_rts(0);  // the driver raised RTS with the new state; the library switches it from now on
    return 0;
}

int32_t port_close() {
    if (!the_port.is_open) return OPEN_FAILED;
    current_backend().close_device();  // event first, then the device
    port_bind_backend(nullptr);
    the_port.is_open = 0;
    port_drop_input();
    return 0;
}

}  // namespace tvk
