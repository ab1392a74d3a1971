// The frame every export shares: its argument checks, the per-call reset of
// an exchange call, and the stop request that turns a result into -11.
#pragma once

#include <cstdint>

#include "control/control.h"
#include "platform/services.h"
#include "port/port.h"
#include "tarvik32.h"

namespace tvk::api {

// Each export's file refers to the load entry, so a program linked against
// the static library takes it in with any export it calls.
[[gnu::used]] inline const int *const load_entry = &load_entry_present;

template <typename... P>
bool all_present(const P *...pointers) {
    return ((pointers != nullptr) && ...);
}

// First step of every exchange (polling, disconnect, file transfer): the
// error word and the file name of the previous call are cleared.
inline void begin_exchange() { reset_call_status(); }

enum class stop_rule {
    wins,       // a stop asked for during the call (and not yet taken) turns the result into -11
    left_alone  // the call takes its stop itself, or ignores it
};

// Last step of every exchange. A call that failed on a line that is gone
// says so in the error word, whichever step saw it fail.
inline int32_t end_exchange(int32_t result, stop_rule stop = stop_rule::wins) {
    if (result == RESULT_FAILED && port_line_gone()) set_error(ERR_LINEGONE);
    if (stop == stop_rule::wins && take_stop_request()) return RESULT_STOPPED;
    return result;
}

}  // namespace tvk::api
