// A bounded wait on one descriptor, shared by the POSIX port backends.
#pragma once

#include <cstdint>

namespace tvk {

// poll(2) for `events` on `fd`, at most max_ms in all (EINTR taken care of);
// >0 ready, 0 time passed, <0 failed. *revents (when given) gets the events
// that came.
int poll_one(int fd, short events, uint32_t max_ms, short *revents);

}  // namespace tvk
