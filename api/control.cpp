// Exports: progress target, stop request, error word, name of the file in
// transfer.
#include "api/call.h"

extern "C" TVK_API(int32_t) tvk_sethwnd(uintptr_t window, uint32_t message) {
    tvk::set_progress_target(window, message);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_stopreq(void) {
    tvk::request_stop();
    return 0;
}

extern "C" TVK_API(int32_t) tvk_geterrinf(void) { return static_cast<int32_t>(tvk::error_word); }

extern "C" TVK_API(int32_t) tvk_getcomfname(char *name_out) {
    if (!tvk::api::all_present(name_out)) return tvk::RESULT_BAD_ARGUMENT;
    tvk::copy_cur_file_name(name_out);
    return 0;
}
