// A bounded wait on one descriptor; see poll_posix.h.
#include "platform/poll_posix.h"

#include <errno.h>
#include <poll.h>

#include "platform/port_backend.h"

namespace tvk {

int poll_one(int fd, short events, uint32_t max_ms, short *revents) {
    const port_backend &clock = platform_backend();
    const uint32_t start = clock.tick_ms();
    for (;;) {
        struct pollfd p {};
        p.fd = fd;
        p.events = events;
        const uint32_t spent = clock.tick_ms() - start;
        const int r = ::poll(&p, 1, spent >= max_ms ? 0 : static_cast<int>(max_ms - spent));
        if (r < 0 && errno == EINTR) continue;
        if (revents) *revents = p.revents;
        return r;
    }
}

}  // namespace tvk
