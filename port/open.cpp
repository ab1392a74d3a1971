// tvk_open and tvk_close: the port's two states, closed and open.
#include "control/control.h"
#include "port/port.h"
#include "port/settings.h"

extern "C" TVK_API(int32_t) tvk_open(int32_t port_index, tvk_comprm *settings) {
    using namespace tvk;
    if (the_port.is_open) return RESULT_FAILED;  // the open port is left alone
    if (port_index < 0 || port_index > 3) return RESULT_FAILED;
    if (!settings) return OPEN_BAD_SETTINGS;
    const port_backend &dev = backend_for_port(port_index);  // by the device name's scheme

    if (!dev.open_device(port_index)) return RESULT_FAILED;
    port_bind_backend(&dev);
    auto fail = [&dev](int32_t code) {
        dev.close_device();
        port_bind_backend(nullptr);
        the_port.is_open = 0;
        return code;
    };
    if (!dev.read_state()) return fail(RESULT_FAILED);
    if (!settings_valid(*settings)) return fail(OPEN_BAD_SETTINGS);

    fill_port_record(the_port, *settings);
    rewrite_reserved(*settings);

    if (!dev.apply_state(the_port.line)) return fail(RESULT_FAILED);
    if (!dev.create_event()) return fail(IO_FAILED);
    dev.setup_queues(DRIVER_QUEUE_SIZE, DRIVER_QUEUE_SIZE);  // timeouts 0, purge TX then RX

    the_port.is_open = 1;
    stop_flag.store(0);
    reset_call_status();
    dev.set_rts(0);  // the driver raised RTS with the new state; the library switches it from now on
    return 0;
}

extern "C" TVK_API(int32_t) tvk_close(void) {
    using namespace tvk;
    if (!the_port.is_open) return RESULT_FAILED;
    current_backend().close_device();  // event first, then the device
    port_bind_backend(nullptr);
    the_port.is_open = 0;
    return 0;
}
