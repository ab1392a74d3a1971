// The stop wake-up on POSIX: an eventfd on Linux, a non-blocking pipe
// elsewhere; raising writes to it, taking reads it empty.
#include "platform/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cstdint>

namespace tvk {

bool stop_signal_open(stop_signal &s) {
    if (stop_signal_ready(s)) return true;
#if defined(__linux__)
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    s.wait_fd = s.raise_fd = fd;
#else
    int p[2];
    if (::pipe(p) != 0) return false;
    for (int fd : p) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    s.wait_fd = p[0];
    s.raise_fd = p[1];
#endif
    return true;
}

void stop_signal_close(stop_signal &s) {
    if (s.raise_fd >= 0 && s.raise_fd != s.wait_fd) ::close(s.raise_fd);
    if (s.wait_fd >= 0) ::close(s.wait_fd);
    s = stop_signal{};
}

bool stop_signal_ready(const stop_signal &s) { return s.wait_fd >= 0; }

void stop_signal_raise(const stop_signal &s) {
    if (s.raise_fd < 0) return;
    // A counter that is already raised (or a full pipe) stays raised: the
    // write's failure changes nothing.
#if defined(__linux__)
    const uint64_t one = 1;
    if (::write(s.raise_fd, &one, sizeof one) < 0) return;
#else
    const char one = 1;
    if (::write(s.raise_fd, &one, 1) < 0) return;
#endif
}

void stop_signal_take(const stop_signal &s) {
    if (s.wait_fd < 0) return;
    uint64_t drained[8];
    while (::read(s.wait_fd, drained, sizeof drained) > 0) {
#if defined(__linux__)
        break;  // one read empties the counter
#endif
    }
}

bool stop_signal_raised(const stop_signal &s) {
    if (s.wait_fd < 0) return false;
    struct pollfd p {};
    p.fd = s.wait_fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace tvk
