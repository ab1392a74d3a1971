// The network backend: a station line behind a serial device server (or
// ser2net), reached as "tcp://HOST:PORT" (raw bytes) or "rfc2217://HOST:PORT"
// (Telnet with the COM-PORT-OPTION, which also carries the line settings,
// RTS and the purges to the far port).
//
// The socket is non-blocking and every wait is a poll() with a bound, so a
// waiting receiver sleeps in the kernel and wakes with the first byte. The
// backend keeps the line data it has read in an input queue of its own (the
// "driver queue" of this line): the queue count, the reads and the purges
// act on it. The output queue is what the kernel has not yet put on the
// network plus what this side still holds, so the end-of-send wait ends
// once the bytes have left the host, as a serial driver's does once they
// have left the UART.
//
// Why an open failed is left in errno: ECONNREFUSED, ETIMEDOUT, ENETUNREACH,
// EHOSTUNREACH as connect(2) tells; ENXIO for a host name that does not
// resolve (ETIMEDOUT when the name service does not answer within the
// open's bound); EDESTADDRREQ for a malformed address; EINVAL for line settings
// the server answered with other values; EPROTONOSUPPORT for a server that
// does not take the COM-PORT-OPTION; ECONNRESET for a connection that
// dropped while the line was set up; ECANCELED for a stop requested while
// the open waited for the name lookup (the connect and the negotiation end on
// their own bounds).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/net_address.h"
#include "platform/net_lookup_posix.h"
#include "platform/poll_posix.h"
#include "platform/port_backend.h"
#include "platform/rfc2217.h"

namespace tvk {
namespace {

constexpr uint32_t CONNECT_MS = 3000;    // the whole connect: the name lookup and every address of the host
// The lookup is waited for in slices this long, so that the open sees a stop
// within them.
constexpr uint32_t LOOKUP_SLICE_MS = 5;
constexpr uint32_t NEGOTIATE_MS = 2000;  // the server's answer to WILL COM-PORT-OPTION
constexpr uint32_t ACK_MS = 500;         // its answers to the line settings; then taken as set
constexpr size_t IN_QUEUE = 32000;        // as a serial driver's input queue
constexpr size_t READ_CHUNK = 4096;
constexpr size_t OUT_HOLD = 4096;        // encoded bytes not yet taken by the kernel
constexpr uint32_t SEGMENT = 1448;       // a full TCP segment's payload on Ethernet (with timestamps)
constexpr size_t FLUSH_AT = SEGMENT;     // a held write this long goes out at once
// A far end that takes no byte for this long, plus twice the line time of a
// segment at the configured speed (it may pass its window on that slowly),
// is as good as gone: without the bound, a peer that stops reading would
// hold the end-of-send wait for ever.
constexpr uint32_t STALL_MS = 5000;
// The end-of-send wait looks at the output this often while the socket takes
// nothing, so that a stall is found within this much of its bound.
constexpr uint32_t STALL_LOOK_MS = 10;
// The longest the end-of-send wait sleeps on bytes only the kernel holds
// before it asks the kernel again.
constexpr uint32_t KERNEL_LOOK_MS = 50;

// One open network line, in the line's device storage.
struct net_device {
    const line_clock *clock = nullptr;
    int sock = -1;
    bool telnet_mode = false;
    bool gone = false;
    bool maybe_unsent = false;  // the kernel may still hold bytes not yet sent
    uint32_t line_baud = 9600;   // the speed tvk_open set, for the stall bound
    uint32_t last_unsent = 0;    // the kernel's unsent count when last asked
    uint32_t last_progress = 0;  // when output last moved (or was last empty)
    telnet::codec tn{};

    // Input queue: a ring of line data.
    uint8_t in_ring[IN_QUEUE];
    size_t in_head = 0, in_len = 0;

    // Output this side holds: encoded data and commands, in order.
    uint8_t out_hold[OUT_HOLD];
    size_t out_len = 0;
};
static_assert(sizeof(net_device) <= DEVICE_STATE_SIZE && alignof(net_device) <= alignof(device_state));

net_device &dev(void *self) { return *static_cast<net_device *>(self); }

uint32_t clock_ms(const net_device &d) { return d.clock->now(); }
uint32_t left_of(const net_device &d, uint32_t start, uint32_t bound) {
    const uint32_t spent = clock_ms(d) - start;
    return spent >= bound ? 0 : bound - spent;
}

// poll() on the socket; >0 ready, 0 time passed, <0 failed.
int wait_sock(const net_device &d, short events, uint32_t max_ms, short *revents) {
    return poll_one(*d.clock, d.sock, events, max_ms, revents);
}

// Nothing can leave or arrive any more: what this side held is dropped, so
// that no wait on the output queue outlives the line.
void lose_line(net_device &d) {
    d.gone = true;
    d.out_len = 0;
    d.maybe_unsent = false;
}

void ring_put(net_device &d, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) d.in_ring[(d.in_head + d.in_len + i) % IN_QUEUE] = bytes[i];
    d.in_len += n;
}

size_t ring_take(net_device &d, uint8_t *out, size_t n) {
    n = std::min(n, d.in_len);
    for (size_t i = 0; i < n; ++i) out[i] = d.in_ring[(d.in_head + i) % IN_QUEUE];
    d.in_head = (d.in_head + n) % IN_QUEUE;
    d.in_len -= n;
    return n;
}

// Hands what this side holds to the kernel without waiting.
void flush_hold(net_device &d) {
    size_t sent = 0;
    while (d.sock >= 0 && !d.gone && sent < d.out_len) {
        const ssize_t n = ::send(d.sock, d.out_hold + sent, d.out_len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            d.maybe_unsent = true;
            d.last_progress = clock_ms(d);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) lose_line(d);
            break;
        }
    }
    memmove(d.out_hold, d.out_hold + sent, d.out_len - sent);
    d.out_len -= sent;
}

// Appends encoded bytes to the output; false when they do not fit now.
bool hold(net_device &d, const uint8_t *bytes, size_t n) {
    if (d.gone) return false;
    if (d.out_len + n > OUT_HOLD) flush_hold(d);
    if (d.out_len + n > OUT_HOLD) return false;
    memcpy(d.out_hold + d.out_len, bytes, n);
    d.out_len += n;
    return true;
}

void send_replies(net_device &d) {
    if (d.tn.reply_len == 0) return;
    hold(d, d.tn.reply, d.tn.reply_len);  // dropped when the server does not read: it floods us
    d.tn.reply_len = 0;
    flush_hold(d);
}

// Reads what the socket holds, as far as the input queue has room; Telnet
// is decoded on the way and its replies sent. Returns the line data bytes
// added. `discard` drops the line data (a purge, the open), and then reads
// at most `budget` bytes off the socket: a server that sends faster than
// this side decodes would otherwise keep a discarding read going for ever.
size_t pump(net_device &d, bool discard = false, size_t budget = IN_QUEUE) {
    size_t added = 0;
    while (d.sock >= 0 && !d.gone) {
        const size_t room = discard ? std::min(budget, READ_CHUNK) : std::min(IN_QUEUE - d.in_len, READ_CHUNK);
        if (room == 0) break;  // the queue is full (TCP holds the rest back), or the budget is spent
        uint8_t raw[READ_CHUNK];
        const ssize_t r = ::recv(d.sock, raw, room, MSG_DONTWAIT);
        if (r == 0) {
            lose_line(d);  // the server closed the connection
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) lose_line(d);
            break;
        }
        // Decoding never lengthens the data, so it can work in place.
        size_t n = static_cast<size_t>(r);
        if (d.telnet_mode) {
            n = telnet::decode(d.tn, raw, n, raw);
            send_replies(d);
            if (d.tn.failed) lose_line(d);
        }
        if (!discard) {
            ring_put(d, raw, n);
            added += n;
        } else {
            budget -= static_cast<size_t>(r);
        }
        if (static_cast<size_t>(r) < room) break;  // read dry
    }
    return added;
}

// Bytes the kernel has not yet put on the network.
uint32_t kernel_unsent(net_device &d) {
    if (!d.maybe_unsent || d.sock < 0) return 0;
    int n = 0;
#if defined(SIOCOUTQNSD)
    if (ioctl(d.sock, SIOCOUTQNSD, &n) != 0 || n < 0) n = 0;
#elif defined(SIOCOUTQ)
    if (ioctl(d.sock, SIOCOUTQ, &n) != 0 || n < 0) n = 0;
#endif
    const uint32_t unsent = static_cast<uint32_t>(n);
    const uint32_t now = clock_ms(d);
    if (unsent == 0) d.maybe_unsent = false;
    if (unsent < d.last_unsent || (unsent == 0 && d.out_len == 0)) d.last_progress = now;
    d.last_unsent = unsent;
    const uint32_t bound = STALL_MS + static_cast<uint32_t>(2ull * SEGMENT * 10 * 1000 / d.line_baud);
    if ((unsent || d.out_len) && now - d.last_progress > bound) {
        lose_line(d);
        return 0;
    }
    return unsent;
}

// Sends one COM-PORT-OPTION command after everything written so far.
void send_command(net_device &d, uint8_t cmd, const uint8_t *value, size_t len) {
    uint8_t b[6 + 8];
    const size_t n = telnet::command(cmd, value, len, b);
    hold(d, b, n);
    flush_hold(d);
}
void send_command_u8(net_device &d, uint8_t cmd, uint8_t value) { send_command(d, cmd, &value, 1); }

// Waits, bounded, until `done` holds or the line is gone. Used while the
// port opens: line data that arrives meanwhile is older than the open, whose
// purge drops it anyway, so it is decoded past and dropped here. The answer
// awaited may come behind any amount of it; keeping it would fill the
// input queue, and with nothing more taken from the socket the wait would
// spin on a socket that stays readable and miss the answer.
template <typename Pred>
bool wait_for(net_device &d, uint32_t bound, Pred done) {
    const uint32_t start = clock_ms(d);
    for (;;) {
        pump(d, true);
        if (done()) return true;
        if (d.gone) return false;
        const uint32_t left = left_of(d, start, bound);
        if (left == 0) return false;
        wait_sock(d, POLLIN, left, nullptr);
    }
}

// ---- The backend operations ----------------------------------------------

// Connects to one address within `left` ms; the socket, or -1 with errno set.
int connect_one(const net_device &d, const struct addrinfo *ai, uint32_t left) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) return -1;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            const int e = errno;
            ::close(s);
            errno = e;
            return -1;
        }
        const int r = poll_one(*d.clock, s, POLLOUT, left, nullptr);
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 0)
            err = ETIMEDOUT;
        else if (r < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno ? errno : EIO;
        if (err != 0) {
            ::close(s);
            errno = err;
            return -1;
        }
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a frame goes out as it is written
    return s;
}

// A fresh record: no socket, empty queues, the codec at its start.
net_device &start_record(void *self, const line_clock &clock) {
    net_device &d = *new (self) net_device{};
    d.clock = &clock;
    d.last_progress = clock_ms(d);
    telnet::reset(d.tn);
    return d;
}

result open_device(void *self, const line_clock &clock, const char *device, const stop_signal *stop) {
    net_device &d = start_record(self, clock);
    net_address where{};
    if (!parse_net_address(device, where)) {
        errno = EDESTADDRREQ;
        return RESULT_FAILED;
    }
    d.telnet_mode = where.scheme == net_scheme::rfc2217;

    // The lookup counts against the open's bound as the connects do: a name
    // server that never answers fails the open in time (ETIMEDOUT).
    const uint32_t start = clock_ms(d);
    net_lookup *lookup = net_lookup_start(where.host, where.service);
    if (!lookup) {
        errno = ENXIO;
        return RESULT_FAILED;
    }
    // A stop requested meanwhile ends the wait within a slice.
    bool ended = false, stopped = false;
    for (uint32_t left = CONNECT_MS; !ended && left > 0; left = left_of(d, start, CONNECT_MS)) {
        if (stop && stop_signal_raised(*stop)) {
            stop_signal_take(*stop);
            stopped = true;
            break;
        }
        ended = net_lookup_wait(lookup, std::min(left, LOOKUP_SLICE_MS));
    }
    const struct addrinfo *found = ended ? net_lookup_result(lookup) : nullptr;
    if (!found) {
        net_lookup_release(lookup);
        errno = stopped ? ECANCELED : ended ? ENXIO : ETIMEDOUT;
        return RESULT_FAILED;
    }
    int err = ETIMEDOUT;
    for (const struct addrinfo *ai = found; ai && d.sock < 0; ai = ai->ai_next) {
        const uint32_t left = left_of(d, start, CONNECT_MS);
        if (left == 0) break;
        const int s = connect_one(d, ai, left);
        if (s >= 0)
            d.sock = s;
        else
            err = errno;
    }
    net_lookup_release(lookup);
    if (d.sock < 0) {
        errno = err;
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

// Telnet: the option negotiation; the server must take the COM-PORT-OPTION.
result read_state(void *self) {
    net_device &d = dev(self);
    if (!d.telnet_mode) return RESULT_OK;
    uint8_t opening[16];
    hold(d, opening, telnet::start(d.tn, opening, sizeof opening));
    flush_hold(d);
    const bool answered =
        wait_for(d, NEGOTIATE_MS, [&d] { return telnet::com_port_accepted(d.tn) || d.tn.com_port_refused; });
    if (answered && telnet::com_port_accepted(d.tn)) return RESULT_OK;
    errno = d.gone ? ECONNRESET : EPROTONOSUPPORT;
    return RESULT_FAILED;
}

result apply_state(void *self, const line_params &line) {
    net_device &d = dev(self);
    d.line_baud = line.baud_rate ? line.baud_rate : 9600;
    if (!d.telnet_mode) return RESULT_OK;  // a raw TCP line is configured at the server
    using namespace telnet;
    const uint8_t parity = line.parity == 1 ? CPO_PARITY_ODD : line.parity == 2 ? CPO_PARITY_EVEN : CPO_PARITY_NONE;
    const uint8_t stop = line.stop_bits == 2 ? CPO_STOP_2 : CPO_STOP_1;
    const uint32_t want[ACK_COUNT] = {line.baud_rate, line.data_bits, parity, stop};

    for (bool &a : d.tn.acked) a = false;
    uint8_t b[14];
    hold(d, b, command_u32(CPO_SET_BAUDRATE, line.baud_rate, b));
    hold(d, b, command_u8(CPO_SET_DATASIZE, static_cast<uint8_t>(line.data_bits), b));
    hold(d, b, command_u8(CPO_SET_PARITY, parity, b));
    hold(d, b, command_u8(CPO_SET_STOPSIZE, stop, b));
    hold(d, b, command_u8(CPO_SET_CONTROL, CPO_CONTROL_NO_FLOW, b));
    hold(d, b, command_u8(CPO_SET_CONTROL, CPO_CONTROL_DTR_ON, b));  // asserted while the port is open
    hold(d, b, command_u8(CPO_SET_CONTROL, CPO_CONTROL_RTS_ON, b));  // as a driver raises it; dropped at once
    hold(d, b, command_u8(CPO_SET_LINESTATE_MASK, LS_OVERRUN | LS_PARITY | LS_FRAMING, b));
    hold(d, b, command_u8(CPO_SET_MODEMSTATE_MASK, 0, b));
    flush_hold(d);

    // A server need not answer; one that answers with another value has not
    // taken the setting (as a device that keeps its own format).
    wait_for(d, ACK_MS, [&d] { return std::all_of(d.tn.acked, d.tn.acked + ACK_COUNT, [](bool a) { return a; }); });
    if (d.gone) {
        errno = ECONNRESET;
        return RESULT_FAILED;
    }
    for (int i = 0; i < ACK_COUNT; ++i) {
        if (d.tn.acked[i] && d.tn.ack_value[i] != want[i]) {
            errno = EINVAL;
            return RESULT_FAILED;
        }
    }
    return RESULT_OK;
}

result create_event(void *) { return RESULT_OK; }

void purge(void *self, bool tx, bool rx) {
    net_device &d = dev(self);
    if (rx) {
        d.in_head = d.in_len = 0;
        // What has reached this host is the queue's too; Telnet commands in it
        // still count. Only what is waiting now is read (at most the
        // socket's receive buffer), so a server that floods cannot hold us
        // here: what comes after the purge is the next exchange's to judge.
        int waiting = 0;
        if (!d.gone && ioctl(d.sock, FIONREAD, &waiting) == 0 && waiting > 0)
            pump(d, true, static_cast<size_t>(waiting));
    }
    // Bytes handed to TCP cannot be called back; the server is asked to drop
    // what it still holds for its port.
    if (d.telnet_mode && (tx || rx))
        send_command_u8(d, telnet::CPO_PURGE_DATA, tx && rx ? telnet::CPO_PURGE_BOTH
                                                   : tx     ? telnet::CPO_PURGE_TX
                                                            : telnet::CPO_PURGE_RX);
}

void setup_queues(void *self, uint32_t, uint32_t) { purge(self, true, true); }

void close_device(void *self) {
    net_device &d = dev(self);
    const int saved = errno;  // the reason an open failed stays readable
    if (d.out_len) flush_hold(d);  // what was written still leaves, as from a serial driver
    if (d.sock >= 0) ::close(d.sock);
    start_record(self, *d.clock);
    errno = saved;
}

result write_bytes(void *self, const uint8_t *bytes, uint32_t count, uint32_t *written) {
    net_device &d = dev(self);
    const uint32_t start = clock_ms(d);
    uint32_t done = 0;
    while (done < count) {
        if (d.gone) {
            *written = done;
            return IO_FAILED;
        }
        // Encode as much as fits behind what is held, then hand it over.
        size_t taken = 0;
        if (d.telnet_mode) {
            d.out_len +=
                telnet::encode(bytes + done, count - done, d.out_hold + d.out_len, OUT_HOLD - d.out_len, &taken);
        } else {
            taken = std::min<size_t>(count - done, OUT_HOLD - d.out_len);
            memcpy(d.out_hold + d.out_len, bytes + done, taken);
            d.out_len += taken;
        }
        done += static_cast<uint32_t>(taken);
        // Bytes written one call at a time gather here and go out as one
        // segment at the next thing the caller does on the line (a queue
        // count, a wait, RTS, a read, a sleep), never later.
        if (d.out_len < FLUSH_AT) continue;
        flush_hold(d);
        if (d.out_len < OUT_HOLD / 2) continue;
        // The kernel is full: wait for room, bounded as a serial write is.
        short rev = 0;
        const int r = wait_sock(d, POLLOUT, left_of(d, start, WRITE_WAIT_MS), &rev);
        if (r == 0) {
            *written = done;
            return IO_WRITE_TIMEOUT;  // the port core discards both queues
        }
        if (r < 0 || (rev & (POLLERR | POLLHUP | POLLNVAL))) {
            if (r > 0) lose_line(d);
            *written = done;
            return IO_FAILED;
        }
    }
    *written = done;
    return RESULT_OK;
}

result read_bytes(void *self, uint8_t *buffer, uint32_t count, uint32_t *got) {
    net_device &d = dev(self);
    if (d.out_len) flush_hold(d);
    const uint32_t start = clock_ms(d);
    uint32_t done = 0;
    while (done < count) {
        if (d.in_len == 0) pump(d);
        done += static_cast<uint32_t>(ring_take(d, buffer + done, count - done));
        if (done == count) break;
        if (d.gone) break;
        const uint32_t left = left_of(d, start, WRITE_WAIT_MS);
        if (left == 0 || wait_sock(d, POLLIN, left, nullptr) <= 0) break;  // still pending after its wait
    }
    *got = done;
    return done == count ? RESULT_OK : IO_RESULT_FAILED;
}

void status(void *self, uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count) {
    net_device &d = dev(self);
    if (d.in_len == 0) pump(d);  // while data waits, the queue is read first
    if (d.out_len) flush_hold(d);
    *in_count = static_cast<uint32_t>(d.in_len);
    *out_count = d.gone ? 0 : static_cast<uint32_t>(d.out_len) + kernel_unsent(d);
    uint32_t errors = 0;
    if (d.tn.line_errors & telnet::LS_PARITY) errors |= LINE_PARITY;
    if (d.tn.line_errors & telnet::LS_OVERRUN) errors |= LINE_OVERRUN;
    if (d.tn.line_errors & telnet::LS_FRAMING) errors |= LINE_FRAMING;
    d.tn.line_errors = 0;  // fetching clears, as the driver's error flags do
    *line_errors = errors;
}

void clear_break(void *) {}

result set_rts(void *self, int on) {
    net_device &d = dev(self);
    if (d.out_len) flush_hold(d);
    if (!d.telnet_mode) return IO_FAILED;  // raw TCP carries no modem lines
    // Sent in order behind the data; the server's answer is not waited for.
    send_command_u8(d, telnet::CPO_SET_CONTROL, on ? telnet::CPO_CONTROL_RTS_ON : telnet::CPO_CONTROL_RTS_OFF);
    return RESULT_OK;
}

void wait_input(void *self, const input_wait &wait) {
    net_device &d = dev(self);
    if (d.out_len) flush_hold(d);
    const uint32_t start = clock_ms(d);
    while (d.in_len == 0 && !d.gone) {
        const uint32_t left = left_of(d, start, wait.max_ms);
        if (left == 0) return;
        short rev = 0;
        bool stopped = false;
        const int r = poll_with_stop(*d.clock, d.sock, POLLIN, wait.stop, static_cast<uint64_t>(left) * 1000u, &rev,
                                     &stopped);
        if (r <= 0 || stopped) return;
        pump(d);  // a Telnet command alone adds no data: wait on
    }
    if (d.in_len == 0) {
        const uint32_t left = left_of(d, start, wait.max_ms);
        if (left) d.clock->pause(left);  // a lost line reports at once: let the time pass, never spin
    }
}

bool wait_output(void *self, uint32_t max_ms, const stop_signal *stop) {
    net_device &d = dev(self);
    const uint32_t start = clock_ms(d);
    for (;;) {
        if (d.out_len) flush_hold(d);
        const uint32_t unsent = kernel_unsent(d);  // every turn: it also watches for a stall
        if (d.gone || (d.out_len == 0 && unsent == 0)) return false;
        const uint32_t left = left_of(d, start, max_ms);
        if (left == 0) return false;
        // Held bytes: until the socket takes more. Only the kernel's: it
        // tells no moment its queue empties, so the wait sleeps for the line
        // time of what is unsent, but no longer than this wait has taken so
        // far (at least 1 ms, at most KERNEL_LOOK_MS): a short queue is looked
        // at soon, a far end that reads slowly or not at all is not spun on.
        uint32_t wait_ms = STALL_LOOK_MS;
        if (!d.out_len) {
            const uint64_t line_ms = static_cast<uint64_t>(unsent) * 10 * 1000 / d.line_baud;
            const uint32_t so_far = clock_ms(d) - start;
            const uint32_t cap = so_far < 1 ? 1 : so_far < KERNEL_LOOK_MS ? so_far : KERNEL_LOOK_MS;
            wait_ms = line_ms < 1 ? 1 : line_ms < cap ? static_cast<uint32_t>(line_ms) : cap;
        }
        if (wait_ms > left) wait_ms = left;
        bool stopped = false;
        short rev = 0;
        poll_with_stop(*d.clock, d.sock, d.out_len ? POLLOUT : 0, stop, static_cast<uint64_t>(wait_ms) * 1000u, &rev,
                       &stopped);
        if (stopped) return true;
        if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
            lose_line(d);  // nothing leaves a socket in error: no turn spins on it
            return false;
        }
    }
}

bool line_gone(void *self) { return dev(self).gone; }

// What was written goes out before the core pauses.
void flush(void *self) {
    net_device &d = dev(self);
    if (d.out_len) flush_hold(d);
}

const port_backend net_backend = {
    "network",    open_device, read_state, apply_state, create_event, setup_queues,
    close_device, write_bytes, read_bytes, status,      clear_break,  set_rts,
    purge,        wait_input,  wait_output, flush,      line_gone,
    false,  // the socket buffers: a write completes once the kernel has the bytes
};

}  // namespace

const port_backend *network_backend() { return &net_backend; }

}  // namespace tvk
