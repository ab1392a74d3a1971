// Preloaded into the host on a paced line (LD_PRELOAD, see paced_line.h):
// gives the line's device the output queue count of a UART. A
// pseudo-terminal's TIOCOUTQ is always 0, since its bytes are taken at once;
// here a UART's transmitter (paced_uart) times each write's bytes from when
// the write returned, the count is the bytes written that are not out yet,
// and the schedule goes to the relay (paced_write in the shared file named
// by TVK_PACED_SHARED), which passes each byte on at its due time. A drain
// of the output queue lasts as long as the line needs, and the relay's own
// lateness (reading the bytes from its pseudo-terminal, waking up) does not
// lengthen it. A flush of the output (tcflush TCOFLUSH or TCIOFLUSH) is
// passed on to the relay. Every other call goes through unchanged.
//
// The device is the one TVK_PACED_DEVICE names (compared by device number).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "bench/paced_line.h"

namespace {

using tvk::bench::paced_now_ns;
using tvk::bench::paced_shared;

std::atomic<int> device_fd{-1};
paced_shared *shared = nullptr;
// The host's side of the line: its bytes written (counted as the relay
// reads them) and their schedule. Writes, the count and a flush take turns.
std::mutex line_lock;
uint64_t written = 0;
tvk::bench::paced_uart uart;

template <class F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

paced_shared *shared_state() {
    if (shared) return shared;
    const char *path = getenv("TVK_PACED_SHARED");
    if (!path) return nullptr;
    using open_fn = int (*)(const char *, int, ...);
    static const open_fn real_open = real<open_fn>("open");
    const int fd = real_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void *m = mmap(nullptr, sizeof(paced_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m != MAP_FAILED) shared = static_cast<paced_shared *>(m);
    return shared;
}

// After an open: is this the paced device? Then count from here, the line being empty.
void note_open(int fd) {
    const char *dev = getenv("TVK_PACED_DEVICE");
    struct stat want {}, got {};
    if (fd < 0 || !dev || stat(dev, &want) != 0 || fstat(fd, &got) != 0) return;
    if (!S_ISCHR(got.st_mode) || got.st_rdev != want.st_rdev) return;
    paced_shared *s = shared_state();
    if (!s) return;
    {
        const std::lock_guard<std::mutex> hold(line_lock);
        written = s->host_done.load();
        uart.char_ns = tvk::bench::paced_char_ns(s->baud);
    }
    device_fd.store(fd);
}

bool is_device(int fd) { return fd >= 0 && fd == device_fd.load(); }

mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const auto f = real<int (*)(const char *, int, ...)>("open");
    const int fd = f(path, flags, mode);
    note_open(fd);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static const auto f = real<int (*)(const char *, int, ...)>("open64");
    const int fd = f(path, flags, mode);
    note_open(fd);
    return fd;
}

int __open_2(const char *path, int flags) {
    static const auto f = real<int (*)(const char *, int)>("__open_2");
    const int fd = f(path, flags);
    note_open(fd);
    return fd;
}

int __open64_2(const char *path, int flags) {
    static const auto f = real<int (*)(const char *, int)>("__open64_2");
    const int fd = f(path, flags);
    note_open(fd);
    return fd;
}

int close(int fd) {
    static const auto f = real<int (*)(int)>("close");
    if (is_device(fd)) device_fd.store(-1);
    return f(fd);
}

ssize_t write(int fd, const void *buf, size_t count) {
    static const auto f = real<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t n = f(fd, buf, count);
    if (n > 0 && is_device(fd) && shared) {
        // The device has the bytes: they start on the wire once the bytes
        // before them are out.
        const int64_t returned = paced_now_ns();
        const std::lock_guard<std::mutex> hold(line_lock);
        const int64_t start = uart.write(static_cast<uint64_t>(n), returned);
        tvk::bench::paced_publish_write(*shared, written, written + static_cast<uint64_t>(n), start);
        written += static_cast<uint64_t>(n);
    }
    return n;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCOUTQ && is_device(fd) && shared) {
        const std::lock_guard<std::mutex> hold(line_lock);
        *static_cast<int *>(arg) = static_cast<int>(uart.queued(paced_now_ns()));
        return 0;
    }
    static const auto f = real<int (*)(int, unsigned long, ...)>("ioctl");
    return f(fd, request, arg);
}

int tcflush(int fd, int queue) {
    static const auto f = real<int (*)(int, int)>("tcflush");
    if (is_device(fd) && shared && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
        const std::lock_guard<std::mutex> hold(line_lock);
        uart.flush(paced_now_ns());
        shared->flush_to.store(written);
    }
    return f(fd, queue);
}

}  // extern "C"
