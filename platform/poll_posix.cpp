// Bounded waits on a descriptor; see poll_posix.h.
#include "platform/poll_posix.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include "platform/timing_posix.h"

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
        // A zero timeout never blocks, so a retry after EINTR needs no time accounting.
        do r = poll_for(fd, events, 0, revents);
        while (r < 0 && errno == EINTR);
        if (r == 0 && max_ms > 0) clock.pause(max_ms);
        return r;
    }
    const uint32_t start = clock.now();
    for (;;) {
        // Measured again each turn so that signals cannot stretch the bound: 100 ms interrupted
        // after 30 polls for 70 more. The unsigned difference survives a wrap of the counter.
        const uint32_t spent = clock.now() - start;
        // With the time used up it still polls once with 0, so a descriptor that is already ready
        // is reported.
        const int r = poll_for(fd, events, spent >= max_ms ? 0 : static_cast<int>(max_ms - spent), revents);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int poll_with_stop(const line_clock &clock, int fd, short events, const stop_signal *stop, uint64_t max_us,
                   short *revents, bool *stopped) {
    struct pollfd p[2] = {};
    p[0].fd = fd;
    p[0].events = events;
    p[1].fd = stop ? stop->wait_fd : -1;  // a negative descriptor is left out
    p[1].events = POLLIN;
    const bool real = clock.real();
    // One fixed end for all turns; a retry after EINTR waits only for what is left of it.
    const uint64_t end = real ? monotonic_us() + max_us : 0;
    int r = 0;
    for (;;) {
        // Stays zero on a virtual clock, which makes ppoll return at once.
        struct timespec timeout {};
        if (real) {
            const uint64_t now = monotonic_us();
            const uint64_t left = now >= end ? 0 : end - now;
            timeout.tv_sec = static_cast<time_t>(left / 1000000u);
            timeout.tv_nsec = static_cast<long>(left % 1000000u) * 1000L;
        }
        r = ::ppoll(p, 2, &timeout, nullptr);
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (revents) *revents = p[0].revents;
    const bool raised = r > 0 && (p[1].revents & POLLIN);
    // Taken down even when the caller passes no `stopped`.
    if (raised) stop_signal_take(*stop);
    if (stopped) *stopped = raised;
    // A virtual clock: the time passes on it when nothing was ready.
    if (!real && r == 0 && max_us > 0) clock.pause(static_cast<uint32_t>((max_us + 999) / 1000));
    // Counts both descriptors: 1 with *revents 0 means only the stop signal came.
    return r;
}

}  // namespace tvk
