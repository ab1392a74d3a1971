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

#include "platform/drain_pace.h"
#include "platform/gather_sleep.h"
#include "platform/poll_posix.h"
#include "platform/port_backend.h"
#include "platform/posix.h"
#include "platform/protocol.h"
#include "platform/termios_line.h"
#include "platform/timing_posix.h"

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
    uint32_t char_us = 0;  // one character's time on the line at the applied speed
    // The unit streaming in, as the gathers of it saw it come (wait_input).
    uint64_t gathered_us = 0;
    uint32_t gathered_bytes = 0;
    uint64_t stream_pace_us = 0;  // the last long unit's pace, per byte; 0: none yet
    bool stream_paused = false;  // the last gather brought nothing
    bool gather_ended = false;   // the next status counts what the last gather brought
    // The pace (ns per character) the last long drain measured, 0 until one
    // has; forgotten when the line is set up again (drain_pace.h).
    uint32_t drain_pace_ns = 0;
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

result open_device(void *self, const line_clock &clock, const char *path, const stop_signal *) {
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
    d.char_us = static_cast<uint32_t>(character_bits(line) * 1000000u / line.baud_rate);
    d.drain_pace_ns = 0;  // a new line: its paces are measured again
    d.stream_pace_us = 0;
    d.gathered_bytes = 0;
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
    if (d.gather_ended) {
        // The bytes that came during the gather just ended: its pace, or
        // that the unit paused.
        d.gathered_bytes += *in_count;
        d.stream_paused = *in_count == 0;
        d.gather_ended = false;
    }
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

// Waiting for input. Between units a wait blocks on the device and the stop
// signal until a byte, a stop, a hang-up or its end: an idle line costs no
// system call. While a unit streams in, its bytes come one character time
// apart, and waking for each of them costs more than the bytes are worth; a
// wait then sleeps instead (on the stop signal alone), so that they gather:
//   - for the bytes still to come when the caller knows how many at least
//     (`expected`), less a few that are waited for one by one so that the
//     unit's end is seen as it comes, at the pace the gathers of this unit
//     measured (never slower than the line's speed: a port may deliver
//     faster than its baud rate, never slower);
//   - else for GATHER_US, so that the end of a unit of unknown length is
//     seen at most that late;
//   - never longer than GATHER_MAX_US at once, which bounds how late the end
//     of a unit shorter than expected is seen.
// A gather that brought nothing means the unit paused: the next wait blocks
// on the device again.
constexpr uint64_t GATHER_MAX_US = 50000;
// A unit this long or longer leaves its pace for the next unit's first gather.
constexpr uint32_t STREAM_LEARN_BYTES = 64;

// One gather while a unit streams in; false when the wait should block on
// the device instead.
bool gather(termios_device &d, const input_wait &wait) {
    if (!d.clock->real() || d.stream_paused) return false;
    if (wait.expected != 0 && wait.expected <= LAST_BYTES) return false;
    const uint64_t sleep_us = gather_sleep_us(wait, d.gathered_us, d.gathered_bytes, d.char_us, GATHER_MAX_US);
    const uint64_t start = monotonic_us();
    bool stopped = false;
    poll_with_stop(*d.clock, -1, 0, wait.stop, sleep_us, nullptr, &stopped);
    d.gathered_us += monotonic_us() - start;
    d.gather_ended = !stopped;  // what came, the caller's next status counts
    return true;
}

void wait_input(void *self, const input_wait &wait) {
    termios_device &d = dev(self);
    if (d.gone) return;
    if (wait.streaming && gather(d, wait)) return;
    if (!wait.streaming) {
        // A new unit: its pace is measured afresh, from the one a long
        // unit before it showed, so that its first gather is not blind.
        if (d.gathered_bytes >= STREAM_LEARN_BYTES) d.stream_pace_us = d.gathered_us / d.gathered_bytes;
        d.gathered_bytes = d.stream_pace_us != 0 ? LAST_BYTES : 0;
        d.gathered_us = d.gathered_bytes * d.stream_pace_us;
        d.gather_ended = false;
    }
    const uint32_t start = d.clock->now();
    short rev = 0;
    bool stopped = false;
    const int r =
        poll_with_stop(*d.clock, d.fd, POLLIN, wait.stop, static_cast<uint64_t>(wait.max_ms) * 1000u, &rev, &stopped);
    if (r > 0) note_hangup(d, rev);
    if (r > 0 && (rev & POLLIN)) d.stream_paused = false;
    if (stopped || d.gone || (r > 0 && (rev & POLLIN))) return;  // input, a stop, or a hang-up the caller must see now
    if (r == 0) return;  // the time passed
    // A device that fails the wait otherwise: let the rest of the time pass
    // instead of spinning.
    const uint32_t spent = d.clock->now() - start;
    if (spent < wait.max_ms) d.clock->pause(wait.max_ms - spent);
}

// The drain of the output queue. termios has no bounded drain, and no event
// says when the queue empties; so the wait sleeps and looks again, each
// sleep planned from the looks so far (platform/drain_pace.h: the line time
// the bytes still need at the pace the port has shown, the last character
// looked at often). The pace a long drain measured stays on the device for
// the next ones. A line that hangs up meanwhile keeps its count: the poll
// without events sees the hang-up.
bool wait_output(void *self, uint32_t max_ms, const stop_signal *stop) {
    termios_device &d = dev(self);
    if (!d.clock->real()) {
        if (stop && stop_signal_raised(*stop)) {
            stop_signal_take(*stop);
            return true;
        }
        uint32_t in = 0, out = 0;
        queue_counts(d, &in, &out);
        if (out != 0 && max_ms != 0) d.clock->pause(1);
        return false;
    }
    precise_timers on_time;
    drain_pacer pacer(d.char_us, d.drain_pace_ns);
    // Sleeps `us` watching the stop and a hang-up: true when the poll ended
    // it early (*stopped says whether by a stop).
    const auto sleep_watching = [&](uint64_t us, bool *stopped) {
        short rev = 0;
        if (poll_with_stop(*d.clock, d.fd, 0, stop, us, &rev, stopped) <= 0) return false;
        if (!*stopped) note_hangup(d, rev);
        return true;
    };
    const uint64_t end = monotonic_us() + static_cast<uint64_t>(max_ms) * 1000u;
    for (;;) {
        uint32_t in = 0, out = 0;
        queue_counts(d, &in, &out);
        const uint64_t now = monotonic_us();
        if (out == 0 || d.gone || now >= end) {
            if (const uint32_t learned = pacer.learned()) d.drain_pace_ns = learned;
            return false;
        }
        const drain_step step = pacer.next(now, out);
        uint64_t wait_us = step.us < end - now ? step.us : end - now;
        if (step.kind == drain_step::SPIN) {
            // A short last character: look at the count without sleeping
            // (a few hundred µs at most, within any stop's reach).
            bool stopped = false;
            if (wait_us > 0 && sleep_watching(wait_us, &stopped) && stopped) return true;
            uint64_t until = now + wait_us + step.spin_us;
            if (until > end) until = end;
            do queue_counts(d, &in, &out);
            while (out != 0 && !d.gone && monotonic_us() < until);
            continue;
        }
        // A wait that ends on time ends where the line time says the last
        // character starts: the timer's lateness is waited out on the clock.
        const bool on_time = step.kind == drain_step::ON_TIME;
        const uint64_t ahead = on_time_lead_us();
        const uint64_t timer_us = on_time ? (wait_us > ahead ? wait_us - ahead : 0) : wait_us;
        if (timer_us > 0) {
            bool stopped = false;
            if (sleep_watching(timer_us, &stopped)) {
                if (stopped) return true;  // a stop ends the wait within the poll's reach
            } else if (on_time) {
                note_timer_wake(now + timer_us, monotonic_us());
            }
        }
        if (on_time) sleep_until_us_on_time(now + wait_us);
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
