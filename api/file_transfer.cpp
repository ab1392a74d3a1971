// Exports: receiving and sending files. A send takes its stop request itself,
// file by file, as it closes the transfer.
#include "api/call.h"
#include "transfer/receive.h"
#include "transfer/send.h"

namespace tvk::api {

int32_t filerecv(line &ln, const char *directory, const tvk_rcvprm *rcvprm) {
    begin_exchange(ln);
    if (!all_present(directory, rcvprm)) return RESULT_BAD_ARGUMENT;
    return end_exchange(ln, receive_files(ln, directory, rcvprm));
}

int32_t filesend(line &ln, const char *pattern, const tvk_sndprm *sndprm) {
    begin_exchange(ln);
    if (!all_present(pattern, sndprm)) return RESULT_BAD_ARGUMENT;
    return end_exchange(ln, send_matching_files(ln, pattern, sndprm), stop_rule::left_alone);
}

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_filerecv(const char *directory, const tvk_rcvprm *rcvprm) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::filerecv(ln, directory, rcvprm);
}

extern "C" TVK_API(int32_t) tvk_filesend(const char *pattern, const tvk_sndprm *sndprm) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::filesend(ln, pattern, sndprm);
}
