// A bounded wait on one descriptor; see poll_posix.h.
#include "platform/poll_posix.h"

#include <errno.h>
#include <poll.h>

namespace tvk {

namespace {
// One poll(2); on EINTR the caller decides how long is left.
int poll_for(int fd, short events, int timeout, short *revents) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    const int r = ::poll(&p, 1, timeout);
    if (revents) *revents = p.revents;
    return r;
}
}  // namespace

int poll_one(const line_clock &clock, int fd, short events, uint32_t max_ms, short *revents) {
    if (!clock.real()) {
        int r = 0;
        do r = poll_for(fd, events, 0, revents);
        while (r < 0 && errno == EINTR);
        if (r == 0 && max_ms > 0) clock.pause(max_ms);
        return r;
    }
    const uint32_t start = clock.now();
    for (;;) {
        const uint32_t spent = clock.now() - start;
        const int r = poll_for(fd, events, spent >= max_ms ? 0 : static_cast<int>(max_ms - spent), revents);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace tvk
