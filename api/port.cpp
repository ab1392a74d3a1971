// Exports: opening and closing the port.
#include "api/call.h"
#include "platform/protocol.h"
#include "port/port.h"

namespace tvk::api {

int32_t open(line &ln, const char *device, tvk_comprm *settings) {
    const result opened = port_open(ln, device, settings);
    if (opened == RESULT_OK) {
        // A fresh line: no stop left over, no status of an earlier call.
        clear_stop_request(ln);
        reset_call_status(ln);
    }
    return opened;
}

int32_t close(line &ln) { return port_close(ln); }

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_open(int32_t port_index, tvk_comprm *settings) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    if (ln.port.record.is_open) return tvk::RESULT_FAILED;  // the open port is left alone
    if (!tvk::port_index_valid(port_index)) return tvk::RESULT_FAILED;
    return tvk::api::open(ln, tvk::platform_device_name(port_index), settings);
}

extern "C" TVK_API(int32_t) tvk_close(void) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::close(ln);
}
