// Opening and closing a line's port: the port's two states, closed and open.
#include "line.h"
#include "port/port.h"
#include "port/settings.h"

namespace tvk {

result port_open(line &ln, const char *device, tvk_comprm *settings) {
    port_part &p = ln.port;
    if (p.record.is_open) return RESULT_FAILED;  // the open port is left alone
    if (!device) return RESULT_FAILED;
    if (!settings) return RESULT_BAD_ARGUMENT;
    const port_backend &backend = backend_for_device(ln, device);  // by the device name's scheme
    if (!p.installed.backend) p.bound = &backend;
    const port_device d = current_device(ln);

    // Only a stop requested while the port opens ends its waits: one made
    // before (its flag is the next exchange's) no longer wakes them.
    const stop_signal *stop = stop_signal_ready(p.stop) ? &p.stop : nullptr;
    if (stop) stop_signal_take(*stop);
    if (backend.open_device(d.self, ln.clock, device, stop) != RESULT_OK) {
        p.bound = nullptr;
        return RESULT_FAILED;
    }
    auto fail = [&](result code) {
        backend.close_device(d.self);
        p.bound = nullptr;
        p.record.is_open = 0;
        return code;
    };
    if (backend.read_state(d.self) != RESULT_OK) return fail(RESULT_FAILED);
    if (!settings_valid(*settings)) return fail(RESULT_BAD_ARGUMENT);

    fill_port_record(p.record, *settings);
    rewrite_reserved(*settings);

    if (backend.apply_state(d.self, p.record.line) != RESULT_OK) return fail(RESULT_FAILED);
    if (backend.create_event(d.self) != RESULT_OK) return fail(IO_FAILED);
    backend.setup_queues(d.self, DRIVER_QUEUE_SIZE, DRIVER_QUEUE_SIZE);  // timeouts 0, purge TX then RX

    port_drop_input(ln);
    p.record.is_open = 1;
    p.takes_frames_whole = false;  // pieces until the port shows it takes bytes at once
    backend.set_rts(d.self, 0);  // the driver raised RTS with the new state; the library switches it from now on
    return RESULT_OK;
}

result port_close(line &ln) {
    if (!ln.port.record.is_open) return RESULT_FAILED;
    const port_device d = current_device(ln);
    d.backend->close_device(d.self);  // event first, then the device
    ln.port.bound = nullptr;
    ln.port.record.is_open = 0;
    port_drop_input(ln);
    return RESULT_OK;
}

}  // namespace tvk
