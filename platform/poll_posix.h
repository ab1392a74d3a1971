// A bounded wait on one descriptor, shared by the POSIX port backends.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace tvk {

// poll(2) for `events` on `fd`, at most max_ms in all on `clock` (EINTR
// taken care of); >0 ready, 0 time passed, <0 failed. *revents (when given)
// gets the events that came. On a virtual clock the descriptor is looked at
// once without blocking, and when nothing is ready the time passes on the
// clock instead.
int poll_one(const line_clock &clock, int fd, short events, uint32_t max_ms, short *revents);

}  // namespace tvk
