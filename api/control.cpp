// Exports: progress target, stop request, error word, name of the file in
// transfer.
#include "api/call.h"

namespace tvk::api {

// Returns 0 once the request is recorded, whether or not a call is running; the result says
// nothing about a transfer having ended.
int32_t stopreq(line &ln) {
    request_stop(ln);
    return 0;
}

// An atomic load, so it may run while another thread's exchange sets the word.
int32_t geterrinf(line &ln) { return static_cast<int32_t>(ln.control.error_word.load(std::memory_order_relaxed)); }

// No buffer size is passed: name_out must have room for the longest name copied.
int32_t getcomfname(line &ln, char *name_out) {
    if (!all_present(name_out)) return RESULT_BAD_ARGUMENT;
    copy_cur_file_name(ln, name_out);
    return 0;
}

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_sethwnd(uintptr_t window, uint32_t message) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    tvk::set_progress_target(ln, window, message);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_stopreq(void) { return tvk::api::stopreq(tvk::default_line()); }

extern "C" TVK_API(int32_t) tvk_geterrinf(void) { return tvk::api::geterrinf(tvk::default_line()); }

extern "C" TVK_API(int32_t) tvk_getcomfname(char *name_out) {
    return tvk::api::getcomfname(tvk::default_line(), name_out);
}
