// Bounded waits on a descriptor, shared by the POSIX port backends.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/stop_signal.h"

namespace tvk {

// poll(2) for `events` on `fd`, at most max_ms in all on `clock` (EINTR
// taken care of); >0 ready, 0 time passed, <0 failed. *revents (when given)
// gets the events that came. On a virtual clock the descriptor is looked at
// once without blocking, and when nothing is ready the time passes on the
// clock instead.
int poll_one(const line_clock &clock, int fd, short events, uint32_t max_ms, short *revents);

// The same for `events` on `fd` (none: fd -1) and for the stop signal
// (when given), at most max_us microseconds: >0 something is ready (*stopped
// tells whether the stop signal was raised; it is taken down), 0 the time
// passed, <0 failed.
int poll_with_stop(const line_clock &clock, int fd, short events, const stop_signal *stop, uint64_t max_us,
                   short *revents, bool *stopped);

}  // namespace tvk
