// Exports of the POSIX build only: the stand-ins for the device names and
// the window procedure of Windows, on the default line.
#include "api/call.h"
#include "platform/posix.h"

extern "C" TVK_API(int32_t) tvk_setportdev(int32_t port_index, const char *device_path) {
    TVK_HOLD_LINE(tvk::default_line());
    return tvk::set_port_device(port_index, device_path);
}

extern "C" TVK_API(int32_t) tvk_setmsgproc(tvk_msgproc proc) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    tvk::set_message_proc(ln.control.messages, proc);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_pumpmsgs(void) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::deliver_messages(ln.control.messages);
}
