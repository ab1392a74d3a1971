// The handle API (tarvik32_line.h): each function is the export of the same
// name on the line it is given, and a handle line delivers its pending
// progress before a call returns. Linux shared and static library only; the
// DLL keeps its sixteen exports.
#include <cstring>
#include <new>

#include "api/call.h"
#include "platform/posix.h"
#include "station/station.h"
#include "tarvik32_line.h"
#include "transfer/records.h"

// The handle a program holds: one line of its own.
struct tvk_line {
    // Held by value: the line shares the handle's memory block, so a reference to it is dead once
    // tvk_line_free has run.
    tvk::line core;
};

namespace {

using tvk::RESULT_BAD_ARGUMENT;

constexpr size_t DEVICE_NAME_MAX = 256;  // a device name of this many bytes or more is refused

// Progress still queued when a call ends reaches the callback before the
// call returns.
int32_t delivered(tvk_line *handle, int32_t outcome) {
    // The exchange has already finished, as its result is an argument here, but the caller's guard
    // is still held. A callback that starts another exchange on this handle therefore gets
    // RESULT_BUSY.
    tvk::deliver_messages(handle->core.control.messages);
    return outcome;
}

}  // namespace

extern "C" TVK_API(tvk_line *) tvk_line_new(void) {
    void *memory = tvk::pool_alloc_zeroed(sizeof(tvk_line));
    if (!memory) return nullptr;
    // The memory comes from the pool, so the object is built in place and must end with an
    // explicit destructor call and pool_free, never with delete.
    tvk_line *handle = new (memory) tvk_line{};
    tvk::line_init(handle->core);
    // Without the record pool polling could only fail, so the handle is given up here and the
    // caller gets null.
    if (tvk::cinf_pool_create(handle->core) != tvk::RESULT_OK) {
        handle->~tvk_line();
        tvk::pool_free(memory);
        return nullptr;
    }
    return handle;
}

// Null is ignored. No guard is taken, so the caller must see that no call is running on the
// handle, which also rules out freeing it from its own progress callback.
extern "C" TVK_API(void) tvk_line_free(tvk_line *handle) {
    if (!handle) return;
    tvk::line &ln = handle->core;
    if (ln.port.record.is_open) tvk::port_close(ln);
    tvk::transfer_reset(ln);  // files a transfer left open are closed
    tvk::cinf_pool_release(ln);
    tvk::port_release(ln);
    handle->~tvk_line();
    tvk::pool_free(handle);
}

extern "C" TVK_API(int32_t) tvk_line_open(tvk_line *handle, const char *device, tvk_comprm *settings) {
    // The null tests come first because strnlen reads the name. It looks at 256 bytes at most: a
    // name of 255 passes, one of 256 does not. A bad argument is reported even on a busy line, as
    // the hold comes later.
    if (!handle || !device || strnlen(device, DEVICE_NAME_MAX) >= DEVICE_NAME_MAX) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::open(handle->core, device, settings);
}

extern "C" TVK_API(int32_t) tvk_line_close(tvk_line *handle) {
    // The test has to precede the hold, which already forms a reference into the handle.
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::close(handle->core);
}

extern "C" TVK_API(int32_t) tvk_line_idtbladd(tvk_line *handle, const char *id) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::idtbladd(handle->core, id);
}

extern "C" TVK_API(int32_t) tvk_line_idtblclr(tvk_line *handle) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::idtblclr(handle->core);
}

extern "C" TVK_API(int32_t) tvk_line_idtblgetid(tvk_line *handle, int32_t index, char *id_out) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::idtblgetid(handle->core, index, id_out);
}

extern "C" TVK_API(int32_t) tvk_line_idtblgetidno(tvk_line *handle) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::idtblgetidno(handle->core);
}

extern "C" TVK_API(int32_t) tvk_line_polling(tvk_line *handle, int32_t *position, int32_t max_answers) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return delivered(handle, tvk::api::polling(handle->core, position, max_answers));
}

extern "C" TVK_API(int32_t) tvk_line_getcinffirst(tvk_line *handle, tvk_cinf *info_out) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::getcinffirst(handle->core, info_out);
}

extern "C" TVK_API(int32_t) tvk_line_getcinfnext(tvk_line *handle, tvk_cinf *info_out) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return tvk::api::getcinfnext(handle->core, info_out);
}

extern "C" TVK_API(int32_t) tvk_line_disconnect(tvk_line *handle, int32_t mode, const tvk_discprm *target) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return delivered(handle, tvk::api::disconnect(handle->core, mode, target));
}

extern "C" TVK_API(int32_t) tvk_line_filerecv(tvk_line *handle, const char *directory, const tvk_rcvprm *rcvprm) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    // The result passes through delivered unchanged: a failed or stopped receive still hands over
    // its queued progress.
    return delivered(handle, tvk::api::filerecv(handle->core, directory, rcvprm));
}

extern "C" TVK_API(int32_t) tvk_line_filesend(tvk_line *handle, const char *pattern, const tvk_sndprm *sndprm) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    return delivered(handle, tvk::api::filesend(handle->core, pattern, sndprm));
}

extern "C" TVK_API(int32_t) tvk_line_setprogress(tvk_line *handle, tvk_progress_proc proc, void *user) {
    if (!handle) return RESULT_BAD_ARGUMENT;
    TVK_HOLD_LINE(handle->core);
    // Holding the line keeps the callback from being replaced during an exchange, even by the
    // callback itself.
    tvk::set_progress_proc(handle->core.control.messages, proc, user);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_line_stopreq(tvk_line *handle) {
    // Works from the progress callback or another thread during a transfer; with a guard here the
    // request would be refused just when it is needed.
    return handle ? tvk::api::stopreq(handle->core) : RESULT_BAD_ARGUMENT;
}

extern "C" TVK_API(int32_t) tvk_line_geterrinf(tvk_line *handle) {
    // For a null handle the value is RESULT_BAD_ARGUMENT and not an error word, so its bits mean
    // nothing.
    return handle ? tvk::api::geterrinf(handle->core) : RESULT_BAD_ARGUMENT;
}

extern "C" TVK_API(int32_t) tvk_line_getcomfname(tvk_line *handle, char *name_out) {
    return handle ? tvk::api::getcomfname(handle->core, name_out) : RESULT_BAD_ARGUMENT;
}
