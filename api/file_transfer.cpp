// Exports: receiving and sending files. A send takes its stop request itself,
// file by file, as it closes the transfer.
#include "api/call.h"
#include "transfer/receive.h"
#include "transfer/send.h"

extern "C" TVK_API(int32_t) tvk_filerecv(const char *directory, const tvk_rcvprm *rcvprm) {
    using namespace tvk;
    api::begin_exchange();
    if (!api::all_present(directory, rcvprm)) return RESULT_BAD_ARGUMENT;
    return api::end_exchange(file_receive(directory, rcvprm));
}

extern "C" TVK_API(int32_t) tvk_filesend(const char *pattern, const tvk_sndprm *sndprm) {
    using namespace tvk;
    api::begin_exchange();
    if (!api::all_present(pattern, sndprm)) return RESULT_BAD_ARGUMENT;
    return api::end_exchange(file_send(pattern, sndprm), api::stop_rule::left_alone);
}
