// Exports: opening and closing the port.
#include "api/call.h"
#include "port/port.h"

extern "C" TVK_API(int32_t) tvk_open(int32_t port_index, tvk_comprm *settings) {
    const int32_t result = tvk::port_open(port_index, settings);
    if (result == 0) {
        // A fresh line: no stop left over, no status of an earlier call.
        tvk::clear_stop_request();
        tvk::reset_call_status();
    }
    return result;
}

extern "C" TVK_API(int32_t) tvk_close(void) { return tvk::port_close(); }
