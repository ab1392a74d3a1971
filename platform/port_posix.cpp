// The termios backend: "com1".."com4" are device paths set with
// tvk_setportdev (default /dev/ttyS0..3).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <cstring>
#include <new>

#include "platform/poll_posix.h"
#include "platform/port_backend.h"
#include "platform/posix.h"
#include "platform/protocol.h"
#include "platform/termios_line.h"

namespace tvk {
namespace {

constexpr size_t PATH_MAX_BYTES = 256;
// Which device "com1".."com4" opens: the exports' own mapping (tvk_setportdev).
char device_paths[PORT_COUNT][PATH_MAX_BYTES] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

// One open termios device, in the line's device storage.
struct termios_device {
    const line_clock *clock = nullptr;
    int fd = -1;
    struct termios state {};
    bool exclusive = false;  // TIOCEXCL set by this open, to be cleared at close
    bool gone = false;       // the device hung up; sticky until close
    bool have_lsr = false;   // the driver reports whether the transmitter is empty
#if defined(TIOCGICOUNT)
    bool have_icount = false;
    struct serial_icounter_struct last_icount {};
#endif
};
static_assert(sizeof(termios_device) <= DEVICE_STATE_SIZE && alignof(termios_device) <= alignof(device_state));

termios_device &dev(void *self) { return *static_cast<termios_device *>(self); }

// A hang-up (the far end of a pseudo-terminal closed, a USB adapter
// unplugged) shows as POLLHUP or POLLERR, or as EIO from a read or write.
void note_hangup(termios_device &d, short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) d.gone = true;
}
void note_errno(termios_device &d, int err) {
    if (err == EIO || err == ENXIO || err == ENODEV) d.gone = true;
}

// poll() for one event, at most max_ms; >0 ready, 0 time passed, <0 failed.
int wait_fd(termios_device &d, short events, uint32_t max_ms, short *revents) {
    short rev = 0;
    const int r = poll_one(*d.clock, d.fd, events, max_ms, &rev);
    if (r > 0) note_hangup(d, rev);
    if (revents) *revents = rev;
    return r;
}

// What the driver can tell beyond the queue counts, asked once per open.
void probe_driver(termios_device &d) {
#if defined(TIOCSERGETLSR) && defined(TIOCSER_TEMT)
    unsigned int lsr = 0;
    d.have_lsr = ioctl(d.fd, TIOCSERGETLSR, &lsr) == 0;
#endif
#if defined(TIOCGICOUNT)
    d.have_icount = ioctl(d.fd, TIOCGICOUNT, &d.last_icount) == 0;
#endif
}

// The port is one process's while it is open. The advisory lock binds every
// opener that asks for it, root too; exclusive mode makes the kernel refuse
// any other open(2) of the device, except root's. Both end with the close.
// The lock comes first, so that a refused opener leaves the holder's
// exclusive mode alone.
bool take_device(termios_device &d) {
    if (::flock(d.fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) return false;
    // A device without advisory locks (ENOLCK, EINVAL) still gets exclusive mode.
    if (ioctl(d.fd, TIOCEXCL) == 0) {
        d.exclusive = true;
        return true;
    }
    return errno == ENOTTY;  // not a terminal: nothing to make exclusive
}

void release_device(termios_device &d) {
    if (d.exclusive) ioctl(d.fd, TIOCNXCL);
    d.exclusive = false;
    ::flock(d.fd, LOCK_UN);
}

result open_device(void *self, const line_clock &clock, const char *path) {
    termios_device &d = *new (self) termios_device{};
    d.clock = &clock;
    d.fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd < 0) return RESULT_FAILED;
    if (!take_device(d)) {
        ::close(d.fd);
        d.fd = -1;
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

result read_state(void *self) { return tcgetattr(dev(self).fd, &dev(self).state) == 0 ? RESULT_OK : RESULT_FAILED; }

result apply_state(void *self, const line_params &line) {
    termios_device &d = dev(self);
    struct termios want = d.state;
    if (!termios_from_line(line, want)) return RESULT_FAILED;
    if (tcsetattr(d.fd, TCSANOW, &want) != 0) return RESULT_FAILED;
    // A device may take the call and quietly keep its own format (a
    // pseudo-terminal forces 8 bits, no parity): check what it holds.
    struct termios got {};
    if (tcgetattr(d.fd, &got) != 0 || !termios_same_line(want, got)) return RESULT_FAILED;
    d.state = got;
    int bits = TIOCM_DTR | TIOCM_RTS;  // DTR for as long as the port is open; RTS as the driver does
    ioctl(d.fd, TIOCMBIS, &bits);
    return RESULT_OK;
}

result create_event(void *) { return RESULT_OK; }  // poll() needs no event object

void setup_queues(void *self, uint32_t, uint32_t) {
    termios_device &d = dev(self);
    // termios has no settable queue sizes; reads and writes never block.
    tcflush(d.fd, TCOFLUSH);
    tcflush(d.fd, TCIFLUSH);
    probe_driver(d);
}

void close_device(void *self) {
    termios_device &d = dev(self);
    if (d.fd >= 0) {
        release_device(d);
        ::close(d.fd);
    }
    d.fd = -1;
    d.gone = false;
}

bool line_gone(void *self) { return dev(self).gone; }

// One direction of the byte loop: the call that moves bytes, the poll event
// that says more can move, and what a failure and a wait that ran out become.
struct io_direction {
    ssize_t (*move)(int fd, uint8_t *bytes, size_t count);
    short ready;
    result failed;        // the call failed, the line is gone, or poll() failed
    result wait_ran_out;  // nothing moved within the wait
};

ssize_t move_out(int f, uint8_t *bytes, size_t count) { return ::write(f, bytes, count); }
ssize_t move_in(int f, uint8_t *bytes, size_t count) { return ::read(f, bytes, count); }

constexpr io_direction OUTGOING = {move_out, POLLOUT, IO_FAILED, IO_WRITE_TIMEOUT};
// A read still pending after its wait is given up: its result cannot be had.
constexpr io_direction INCOMING = {move_in, POLLIN, IO_RESULT_FAILED, IO_RESULT_FAILED};

// Moves all count bytes, waiting up to WRITE_WAIT_MS each time the device
// takes or gives nothing; *moved says how many did move.
result move_bytes(termios_device &d, const io_direction &dir, uint8_t *bytes, uint32_t count, uint32_t *moved) {
    uint32_t done = 0;
    result outcome = RESULT_OK;
    while (done < count) {
        if (d.gone) {
            outcome = dir.failed;
            break;
        }
        const ssize_t n = dir.move(d.fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            note_errno(d, errno);
            outcome = dir.failed;
            break;
        }
        short rev = 0;
        const int r = wait_fd(d, dir.ready, WRITE_WAIT_MS, &rev);
        if (r == 0) {
            outcome = dir.wait_ran_out;  // on a write, the port core discards the queues
            break;
        }
        if (r < 0 || !(rev & dir.ready) || (rev & (POLLERR | POLLNVAL)) || d.gone) {
            outcome = dir.failed;
            break;
        }
    }
    *moved = done;
    return outcome;
}

result write_bytes(void *self, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    // write(2) only reads the buffer; the loop's one signature takes it as mutable.
    return move_bytes(dev(self), OUTGOING, const_cast<uint8_t *>(bytes), count, written);
}

result read_bytes(void *self, uint8_t *buffer, uint32_t count, uint32_t *got) {
    return move_bytes(dev(self), INCOMING, buffer, count, got);
}

// Both queue counts, without touching the error counters.
void queue_counts(termios_device &d, uint32_t *in_count, uint32_t *out_count) {
    int in = 0, out = 0;
    if (ioctl(d.fd, FIONREAD, &in) != 0 || in < 0) in = 0;
    if (ioctl(d.fd, TIOCOUTQ, &out) != 0 || out < 0) out = 0;
#if defined(TIOCSERGETLSR) && defined(TIOCSER_TEMT)
    // The driver's queue can be empty while the UART still shifts out its
    // FIFO; count that as one byte so a drain does not end (and RTS drop)
    // under the last character. Devices without the query answer nothing.
    unsigned int lsr = 0;
    if (out == 0 && d.have_lsr && ioctl(d.fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) out = 1;
#endif
    *in_count = static_cast<uint32_t>(in);
    *out_count = static_cast<uint32_t>(out);
}

void status(void *self, uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count) {
    termios_device &d = dev(self);
    queue_counts(d, in_count, out_count);
    uint32_t errors = 0;
#if defined(TIOCGICOUNT)
    if (d.have_icount) {
        struct serial_icounter_struct now {};
        if (ioctl(d.fd, TIOCGICOUNT, &now) == 0) {
            if (now.parity != d.last_icount.parity) errors |= LINE_PARITY;
            if (now.overrun != d.last_icount.overrun) errors |= LINE_OVERRUN;
            if (now.frame != d.last_icount.frame) errors |= LINE_FRAMING;
            d.last_icount = now;  // fetching clears, as the driver's error flags do
        }
    }
#endif
    *line_errors = errors;
}

void clear_break(void *self) { ioctl(dev(self).fd, TIOCCBRK); }

result set_rts(void *self, int on) {
    int bits = TIOCM_RTS;
    return ioctl(dev(self).fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? RESULT_OK : IO_FAILED;
}

void purge(void *self, bool tx, bool rx) {
    if (tx) tcflush(dev(self).fd, TCOFLUSH);
    if (rx) tcflush(dev(self).fd, TCIFLUSH);
}

void wait_input(void *self, uint32_t max_ms) {
    termios_device &d = dev(self);
    if (d.gone) return;
    const uint32_t start = d.clock->now();
    short rev = 0;
    const int r = wait_fd(d, POLLIN, max_ms, &rev);
    if (d.gone || (r > 0 && (rev & POLLIN))) return;  // input, or a hang-up the caller must see now
    // A device that fails the wait otherwise: let the rest of the time pass
    // instead of spinning.
    const uint32_t spent = d.clock->now() - start;
    if (spent < max_ms) d.clock->pause(max_ms - spent);
}

void wait_output(void *self, uint32_t max_ms) {
    termios_device &d = dev(self);
    // termios offers no bounded drain; look at the queue every millisecond.
    // A line that hangs up meanwhile keeps its count: the poll without
    // events sees the hang-up.
    const uint32_t start = d.clock->now();
    for (;;) {
        uint32_t in = 0, out = 0;
        queue_counts(d, &in, &out);
        if (out == 0) return;
        wait_fd(d, 0, 0, nullptr);
        if (d.gone || d.clock->now() - start >= max_ms) return;
        d.clock->pause(1);
    }
}

const port_backend posix_backend = {
    "termios",    open_device, read_state,  apply_state, create_event, setup_queues,
    close_device, write_bytes, read_bytes,  status,      clear_break,  set_rts,
    purge,        wait_input,  wait_output, nullptr,     line_gone,
    false,  // the driver buffers: a write completes once the bytes are queued
};

}  // namespace

const port_backend &platform_backend() { return posix_backend; }

const char *platform_device_name(int port_index) {
    return port_index_valid(port_index) ? device_paths[port_index] : nullptr;
}

result set_port_device(int32_t port_index, const char *device_path) {
    if (!port_index_valid(port_index) || !device_path) return RESULT_BAD_ARGUMENT;
    const size_t n = strnlen(device_path, PATH_MAX_BYTES);
    if (n >= PATH_MAX_BYTES) return RESULT_BAD_ARGUMENT;
    memcpy(device_paths[port_index], device_path, n + 1);
    return RESULT_OK;
}

}  // namespace tvk
