// The frame every export shares: its argument checks, the per-call reset of
// an exchange call, and the stop request that turns a result into -11. Each
// export has one function here, on the line it is given: the sixteen exports
// call it on the default line, the handle API on its own line.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/control.h"
#include "line.h"
#include "platform/services.h"
#include "port/port.h"
#include "tarvik32.h"

namespace tvk::api {

// Each export's file refers to the load entry, so a program linked against
// the static library takes it in with any export it calls.
[[gnu::used]] inline const int *const load_entry = &load_entry_present;

// One call at a time on a line. Every export but tvk_stopreq, tvk_geterrinf
// and tvk_getcomfname holds its line from its first step to its return; a
// call entered meanwhile (from another thread, or from the message procedure
// or window procedure the call runs) is refused at once with RESULT_BUSY and
// changes nothing. One atomic exchange: no lock, nothing that waits.
class call_guard {
public:
    explicit call_guard(line &ln)
        : running_(ln.control.call_running), held_(!running_.exchange(true, std::memory_order_acquire)) {}
    ~call_guard() {
        if (held_) running_.store(false, std::memory_order_release);
    }
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool> &running_;
    bool held_;
};

// The first step of an export: the line held for the call, or RESULT_BUSY.
#define TVK_HOLD_LINE(ln)                                    \
    const ::tvk::api::call_guard tvk_call_guard_(ln);        \
    if (!tvk_call_guard_.held()) return ::tvk::RESULT_BUSY

template <typename... P>
bool all_present(const P *...pointers) {
    return ((pointers != nullptr) && ...);
}

// First step of every exchange (polling, disconnect, file transfer): the
// error word and the file name of the previous call are cleared.
inline void begin_exchange(line &ln) { reset_call_status(ln); }

enum class stop_rule {
    wins,       // a stop asked for during the call (and not yet taken) turns the result into -11
    left_alone  // the call takes its stop itself, or ignores it
};

// Last step of every exchange (its result or, for a poll, its count). A call
// that failed on a line that is gone says so in the error word, whichever
// step saw it fail.
inline int32_t end_exchange(line &ln, int32_t outcome, stop_rule stop = stop_rule::wins) {
    if (outcome == RESULT_FAILED && port_line_gone(ln)) set_error(ln, ERR_LINEGONE);
    if (stop == stop_rule::wins && take_stop_request(ln)) return RESULT_STOPPED;
    return outcome;
}

// The exports, each on a line, with its argument checks.
int32_t open(line &ln, const char *device, tvk_comprm *settings);
int32_t close(line &ln);
int32_t idtbladd(line &ln, const char *id);
int32_t idtblclr(line &ln);
int32_t idtblgetid(line &ln, int32_t index, char *id_out);
int32_t idtblgetidno(line &ln);
int32_t polling(line &ln, int32_t *position, int32_t max_answers);
int32_t getcinffirst(line &ln, tvk_cinf *info_out);
int32_t getcinfnext(line &ln, tvk_cinf *info_out);
int32_t disconnect(line &ln, int32_t mode, const tvk_discprm *target);
int32_t filerecv(line &ln, const char *directory, const tvk_rcvprm *rcvprm);
int32_t filesend(line &ln, const char *pattern, const tvk_sndprm *sndprm);
int32_t stopreq(line &ln);
int32_t geterrinf(line &ln);
int32_t getcomfname(line &ln, char *name_out);

}  // namespace tvk::api
