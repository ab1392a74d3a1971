// The paced line's relay (see paced_line.h): a pseudo-terminal of its own
// for the host, the station's pseudo-terminal on the other side, every byte
// passed on one character time (10 bits: 8N1) after the one before it in
// its direction.
//
//   paced_line --station PATH --link PATH --baud B --shared FILE --log FILE
//
// --link names the new pseudo-terminal's slave (a symbolic link), which the
// host opens with LD_PRELOAD=libpaced_outq.so and TVK_PACED_SHARED=FILE.
// Runs until SIGTERM or SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "bench/paced_line.h"

namespace {

using namespace tvk::bench;

// The relay sleeps to each byte's due time, and a timer wakes some 30 to
// 150 µs late; a unit's last byte sets when the far end can answer, so the
// relay wakes this much earlier for it and spins to its time (a few hundred
// µs of CPU a second).
constexpr int64_t UNIT_END_SPIN_NS = 150000;

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// One direction of the wire: bytes read from `from`, each due at the end of
// its character time, written to `to` when due.
struct direction {
    explicit direction(char s) : side(s) {}
    char side;  // 'H' host to station, 'S' station to host
    int from = -1, to = -1;
    struct queued {
        uint8_t byte;
        int64_t due_ns;
    };
    std::deque<queued> q;
    int64_t last_end_ns = 0;  // when the last queued byte leaves
    // The unit under way: bytes passed on so far, its first bytes, the lateness of its last byte.
    long unit_bytes = 0;
    uint8_t unit_head[4] = {};
    int64_t unit_end_ns = 0, unit_late_ns = 0;
    uint64_t passed = 0;  // bytes passed on in all
    uint64_t taken = 0;   // bytes read in all (the host's: as host_done counts them)
};

struct relay {
    direction host{'H'};
    direction station{'S'};
    int64_t char_ns = 0;
    paced_shared *shared = nullptr;
    int log_fd = -1;

    // Reads what `d.from` holds and queues it on the wire.
    bool take(direction &d) {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(d.from, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EIO) return true;  // no slave open at the moment
            if (n <= 0) return false;
            const int64_t now = paced_now_ns();
            for (ssize_t i = 0; i < n; ++i) {
                // The host's bytes at the due time their write's schedule
                // gives, never before the byte ahead is out; a byte without
                // one (the station's, or a write the ring has lost) one
                // character after the later of the byte ahead and the read.
                int64_t due = std::max(d.last_end_ns, now) + char_ns;
                if (&d == &host) {
                    const int64_t scheduled = paced_due_ns(*shared, d.taken, char_ns);
                    if (scheduled >= 0) due = std::max(scheduled, d.last_end_ns + char_ns);
                }
                ++d.taken;
                d.last_end_ns = due;
                d.q.push_back({buf[i], due});
            }
            if (n < static_cast<ssize_t>(sizeof buf)) return true;
        }
    }

    void log_unit(direction &d) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "%c %ld %02x%02x%02x%02x %lld %lld\n", d.side, d.unit_bytes,
                                    d.unit_head[0], d.unit_head[1], d.unit_head[2], d.unit_head[3],
                                    static_cast<long long>(d.unit_end_ns), static_cast<long long>(d.unit_late_ns));
        if (n > 0 && ::write(log_fd, line, static_cast<size_t>(n)) < 0) {
        }
        d.unit_bytes = 0;
        std::memset(d.unit_head, 0, sizeof d.unit_head);
        shared->units.fetch_add(1);
    }

    // Passes on every byte that is due; a unit ends when its direction runs empty.
    void deliver(direction &d, int64_t now) {
        uint8_t out[4096];
        size_t k = 0;
        while (!d.q.empty() && d.q.front().due_ns <= now && k < sizeof out) {
            const direction::queued b = d.q.front();
            d.q.pop_front();
            out[k++] = b.byte;
            if (d.unit_bytes < 4) d.unit_head[d.unit_bytes] = b.byte;
            ++d.unit_bytes;
            d.unit_end_ns = b.due_ns;
            d.unit_late_ns = now - b.due_ns;
        }
        if (&d == &host && k > 0) shared->host_done.fetch_add(k);
        size_t done = 0;
        while (done < k) {
            const ssize_t n = ::write(d.to, out + done, k - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // the far end is full or gone: the bytes are lost, as on a wire
            }
        }
        d.passed += k;
        if (k > 0 && d.q.empty()) log_unit(d);
    }

    // The host threw its output away: so does the wire (what the relay has
    // not read yet the kernel drops).
    void follow_flush() {
        const uint64_t to = shared->flush_to.load();
        if (to <= shared->host_done.load()) return;
        host.q.clear();
        host.last_end_ns = 0;
        host.unit_bytes = 0;
        host.taken = to;
        shared->host_done.store(to);
    }
};

int usage() {
    std::fprintf(stderr, "usage: paced_line --station PATH --link PATH --baud B --shared FILE --log FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string station_path, link_path, shared_path, log_path;
    long baud = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--station") station_path = argv[i + 1];
        else if (a == "--link") link_path = argv[i + 1];
        else if (a == "--baud") baud = std::atol(argv[i + 1]);
        else if (a == "--shared") shared_path = argv[i + 1];
        else if (a == "--log") log_path = argv[i + 1];
        else return usage();
    }
    if (station_path.empty() || link_path.empty() || shared_path.empty() || log_path.empty() || baud < 300)
        return usage();
    // The relay's own wake-ups set the line's pace: no timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    relay r;
    r.char_ns = paced_char_ns(static_cast<uint32_t>(baud));

    const int sfd = ::open(shared_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sfd < 0 || ftruncate(sfd, sizeof(paced_shared)) != 0) return std::perror("paced_line: shared file"), 1;
    void *map = mmap(nullptr, sizeof(paced_shared), PROT_READ | PROT_WRITE, MAP_SHARED, sfd, 0);
    if (map == MAP_FAILED) return std::perror("paced_line: mmap"), 1;
    r.shared = new (map) paced_shared{};
    r.shared->baud = static_cast<uint32_t>(baud);
    r.shared->quiet.store(1);

    r.log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (r.log_fd < 0) return std::perror("paced_line: log"), 1;

    const int station = ::open(station_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (station < 0 || !make_raw(station)) return std::perror("paced_line: station line"), 1;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return std::perror("paced_line: pty"), 1;
    const char *slave = ptsname(master);
    // Held open so that the master never reads a hang-up between two opens of the host.
    const int keep = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep < 0 || !make_raw(keep)) return std::perror("paced_line: pty slave"), 1;
    unlink(link_path.c_str());
    if (symlink(slave, link_path.c_str()) != 0) return std::perror("paced_line: link"), 1;

    r.host.from = master;
    r.host.to = station;
    r.station.from = station;
    r.station.to = master;
    uint64_t flush_seen = 0;
    while (!stopping) {
        const uint64_t flush = r.shared->flush_to.load();
        if (flush != flush_seen) {
            flush_seen = flush;
            r.follow_flush();
        }
        int64_t next = -1;
        bool unit_end = false;  // the next byte due is the last one queued its way
        for (direction *d : {&r.host, &r.station})
            if (!d->q.empty() && (next < 0 || d->q.front().due_ns < next)) {
                next = d->q.front().due_ns;
                unit_end = d->q.size() == 1;
            }
        r.shared->quiet.store(next < 0 ? 1 : 0);
        pollfd p[2] = {{master, POLLIN, 0}, {station, POLLIN, 0}};
        timespec timeout{};
        const int64_t now = paced_now_ns();
        // With nothing queued, wake now and then to follow a flush. Before a
        // unit's last byte, wake UNIT_END_SPIN_NS early.
        const int64_t wake = unit_end ? next - UNIT_END_SPIN_NS : next;
        const int64_t wait = next < 0 ? 50000000 : (wake > now ? wake - now : 0);
        timeout.tv_sec = wait / 1000000000;
        timeout.tv_nsec = wait % 1000000000;
        const int n = ppoll(p, 2, &timeout, nullptr);
        if (n < 0 && errno != EINTR) break;
        if ((p[0].revents & POLLIN) && !r.take(r.host)) break;
        if ((p[1].revents & POLLIN) && !r.take(r.station)) break;
        if (p[1].revents & (POLLHUP | POLLERR)) break;  // the station went away
        if (n == 0 && unit_end)
            while (paced_now_ns() < next) {
            }
        const int64_t t = paced_now_ns();
        r.deliver(r.host, t);
        r.deliver(r.station, t);
    }
    unlink(link_path.c_str());
    close(keep);
    close(master);
    close(station);
    return 0;
}
