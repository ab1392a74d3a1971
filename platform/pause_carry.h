// A pause that another pause follows with nothing between them (a send's
// lead, then the pause before its block) is carried into that one: the
// second ends where the two would have ended, with one delay instead of
// two. Under Wine every wake-up of the process from a delay costs about as
// much CPU as a round trip through the server.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace tvk {

struct pause_carry {
    uint64_t until_us = 0;  // the end of a pause carried on, not yet waited for; 0: none

    // How long to pause now, at `now_us`, for a pause of `us` followed by
    // `next`: 0 when it is carried into the next pause.
    uint64_t take(uint64_t now_us, uint64_t us, pause_then next) {
        const uint64_t start = until_us > now_us ? until_us : now_us;  // a carried end already past is spent
        until_us = 0;
        if (next == pause_then::pause) {
            until_us = start + us;
            return 0;
        }
        return start + us - now_us;
    }
};

}  // namespace tvk
