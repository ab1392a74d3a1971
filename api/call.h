// The frame every export shares: its argument checks, the per-call reset of
// an exchange call, and the stop request that turns a result into -11.
#pragma once

#include <cstdint>

#include "control/control.h"
#include "platform/services.h"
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

// Last step of an exchange that honours the stop request: a stop asked for
// during the call (and not yet taken) wins over the result, and is taken.
inline int32_t end_exchange(int32_t result) {
    return take_stop_request() ? RESULT_STOPPED : result;
}

}  // namespace tvk::api
