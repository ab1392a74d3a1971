// Hostile peers on real lines, through the exported functions: TCP and
// Telnet servers on 127.0.0.1 that flood, answer behind a heap of data,
// read slowly or drop the connection, a name server that never answers,
// and far ends (a pseudo-terminal, a TCP server) that keep sending broken
// frames. Every call must end within its bound, see a stop at once, and
// report a lost line as every other call does.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "port/port.h"
#include "tests/support/net_server.h"
#include "tests/support/port_fixture.h"
#include "tests/support/pty_posix.h"

namespace tvk::test {
namespace {

namespace fsys = std::filesystem;
using net_clock = std::chrono::steady_clock;

// Short waits keep the failing calls quick: a poll answer is awaited 100 ms,
// every other answer 2 x 500 ms; one retry.
tvk_comprm quick_settings() { return tvk_comprm{4, 0, 0, 1, 100, 500, 1, 0, 0}; }
constexpr uint32_t T_MS = 1000;

double thread_cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What one call took: its wall time and the calling thread's CPU share.
struct timing {
    double seconds = 0;
    double cpu_share = 0;
};
template <typename F>
auto timed(timing &t, F f) {
    const auto t0 = net_clock::now();
    const double c0 = thread_cpu_seconds();
    auto r = f();
    t.seconds = seconds_since(t0);
    t.cpu_share = t.seconds > 0 ? (thread_cpu_seconds() - c0) / t.seconds : 0;
    return r;
}

// tvk_stopreq from another thread `ms` after it is made, unless it is
// called off first (at the latest when it goes out of scope).
class delayed_stop {
public:
    explicit delayed_stop(int ms) : thread_([this, ms] {
        std::unique_lock<std::mutex> g(mu_);
        if (cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return off_; })) return;
        tvk_stopreq();
        made_ = true;
    }) {}
    ~delayed_stop() { call_off(); }
    void call_off() {
        {
            std::lock_guard<std::mutex> g(mu_);
            off_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool made() {
        call_off();
        return made_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool off_ = false;
    bool made_ = false;
    std::thread thread_;
};

// Writes everything, whatever the descriptor (a socket or a pty master);
// false once the far end is gone.
bool write_all(int fd, const uint8_t *b, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) {
            const ssize_t v = ::write(fd, b, n);
            if (v <= 0) return false;
            b += v;
            n -= static_cast<size_t>(v);
            continue;
        }
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) {
                struct pollfd p {fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            return false;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends in big pieces until `for_s` seconds have passed, the far end is gone
// or `stop` is set: with a deep send buffer behind Ethernet-sized segments
// the host's window moves in small steps and is filled again at once,
// faster than a host decodes Telnet. A Telnet server (`telnet`) answers
// the host's opening and its settings from within the flood, a megabyte
// into it: the answers come behind a heap of data and more follows.
void flood(int fd, double for_s, const std::atomic<bool> &stop, bool telnet) {
    const int deep = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
    const net_bytes piece(65536, 0x55);
    size_t poured = 0;
    bool accepted = !telnet, settled = !telnet;
    net_bytes heard;
    const auto t0 = net_clock::now();
    while (!stop.load() && seconds_since(t0) < for_s) {
        if (!write_all(fd, piece.data(), piece.size())) return;
        poured += piece.size();
        if (!accepted && poured >= (1u << 20)) {
            if (!write_all(fd, telnet_acceptance().data(), telnet_acceptance().size())) return;
            accepted = true;
        }
        if (settled) continue;
        const net_bytes more = read_some(fd, 1 << 16, 0);
        heard.insert(heard.end(), more.begin(), more.end());
        const far_view v = parse_far(heard);
        if (accepted && v.commands.size() >= 4) {
            telnet_answer_settings(fd, v, {});
            settled = true;
        }
    }
}

class hostile_line : public ::testing::Test {
protected:
    void SetUp() override {
        reset_port_and_control();
        port_use_backend(dl(), nullptr);
        link_reset(dl());
        tvk_idtblclr();
        char tmpl[] = "/tmp/tvk-hostile-line-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        tvk_close();
        tvk_setportdev(0, "/dev/ttyS0");
        std::error_code ec;
        fsys::remove_all(dir, ec);
    }
    int32_t open_as(const std::string &device, tvk_comprm s = quick_settings(), int *err = nullptr) {
        EXPECT_EQ(tvk_setportdev(0, device.c_str()), 0);
        errno = 0;
        const int32_t r = tvk_open(0, &s);
        if (err) *err = errno;
        return r;
    }
    int32_t receive_one() {
        tvk_rcvprm p{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, 1, 0};
        return tvk_filerecv(dir.c_str(), &p);
    }
    int32_t poll_one() {
        tvk_idtblclr();
        tvk_idtbladd("ST0001");
        int32_t position = 1;
        return tvk_polling(&position, 1);
    }

    fsys::path dir;
};

// ---- A server that floods ----------------------------------------------------
//
// The purge that starts the open and every exchange reads what is waiting;
// it must not read on while more keeps coming.

struct flood_case {
    const char *name;
    const char *scheme;
    bool during_open;  // the flood starts with the connection (else after the open)
};

TEST_F(hostile_line, AServerThatFloodsHoldsNeitherTheOpenNorAnExchange) {
    constexpr double FLOOD_S = 8;  // today's purge holds the call as long as this
    const flood_case cases[] = {
        {"RFC 2217, flooding from before its answers", "rfc2217", true},
        {"RFC 2217, flooding from the first exchange", "rfc2217", false},
        {"raw TCP, flooding from the first byte", "tcp", true},
        {"raw TCP, flooding from the first exchange", "tcp", false},
    };
    for (const flood_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool telnet = std::strcmp(c.scheme, "rfc2217") == 0;
        std::atomic<bool> go{false}, done{false};
        server srv(4, 0, 1448);
        srv.serve([&](int fd) {
            if (c.during_open) {
                if (telnet) read_some(fd, 15);  // the host's opening
                flood(fd, FLOOD_S, done, telnet);
                return;
            }
            if (telnet) telnet_open(fd, {});
            while (!go.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            flood(fd, FLOOD_S, done, false);
        });
        timing open_t, poll_t;
        int err = 0;
        EXPECT_EQ(timed(open_t, [&] { return open_as(srv.url(c.scheme), quick_settings(), &err); }), 0)
            << strerror(err);
        EXPECT_LT(open_t.seconds, 1.5) << "the open was held by the flood";
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the flood is under way
        // The station never answers through the flood: the poll's own 100 ms,
        // or the stop, end it.
        delayed_stop stop(300);
        const int32_t r = timed(poll_t, [&] { return poll_one(); });
        stop.made();
        EXPECT_TRUE(r == 0 || r == TVK_STOPPED) << r;
        EXPECT_LT(poll_t.seconds, 1.0) << "the exchange was held by the flood";
        printf("  %-45s open %.2f s, poll %.2f s at %.0f %% of a core\n", c.name, open_t.seconds, poll_t.seconds,
               100 * poll_t.cpu_share);
        done = true;
        tvk_close();
        srv.join();
    }
}

// ---- A Telnet server that sends data before its answer -----------------------

TEST_F(hostile_line, ATelnetServerThatSendsDataBeforeItsAnswerIsTakenWithoutSpinning) {
    for (const size_t early : {size_t{100}, size_t{40000}, size_t{300000}}) {
        SCOPED_TRACE(std::to_string(early) + " bytes before the answer");
        server srv;
        srv.serve([&](int fd) {
            telnet_server_script script;
            script.before_answer = net_bytes(early, 0x55);
            telnet_open(fd, script);
            read_some(fd, 1 << 16, 1500);
        });
        timing t;
        int err = 0;
        EXPECT_EQ(timed(t, [&] { return open_as(srv.url("rfc2217"), quick_settings(), &err); }), 0)
            << strerror(err) << ": the answer behind the data was not taken";
        EXPECT_LT(t.seconds, 1.0);
        EXPECT_LT(t.cpu_share, 0.5) << "the open spun while the input was full";
        printf("  %6zu early bytes: open %.2f s at %.0f %% of a core\n", early, t.seconds, 100 * t.cpu_share);
        tvk_close();
        srv.join();
    }
}

// ---- The end-of-send wait ------------------------------------------------------

TEST_F(hostile_line, TheEndOfSendWaitSeesAStopAndSleeps) {
    struct drain_case {
        const char *name;
        int read_bytes_per_100ms;  // 0: the far end reads nothing
        int stop_after_ms;
    };
    const drain_case cases[] = {
        {"a far end that reads slowly", 1024, 300},
        {"a far end that reads nothing", 0, 1000},
    };
    for (const drain_case &c : cases) {
        SCOPED_TRACE(c.name);
        server srv(4, 4096);
        std::atomic<bool> go{false}, done{false};
        srv.serve([&](int fd) {
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!done.load()) {
                if (c.read_bytes_per_100ms) read_some(fd, static_cast<size_t>(c.read_bytes_per_100ms), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        ASSERT_EQ(open_as(srv.url("tcp")), 0);
        // Queue what takes the slow far end some 10 s, or fill the
        // connection until it takes nothing more.
        const net_bytes block(4096, 0x55);
        result w = RESULT_OK;
        for (int i = 0; i < 4096 && w == RESULT_OK; ++i) {
            uint32_t written = 0;
            w = port_write(dl(), block.data(), static_cast<uint32_t>(block.size()), &written);
            if (c.read_bytes_per_100ms && port_out_count(dl()) > 100 * c.read_bytes_per_100ms) break;
        }
        const int32_t queued = port_out_count(dl());
        EXPECT_GT(queued, 0);
        go = true;
        timing t;
        {
            delayed_stop stop(c.stop_after_ms);
            timed(t, [] {
                drain_output(dl());
                return 0;
            });
            EXPECT_TRUE(stop.made()) << "the wait ended before the stop";
        }
        done = true;
        const double late_ms = 1000 * t.seconds - c.stop_after_ms;
        printf("  %-32s %d bytes queued: the wait ended %.0f ms after the stop, at %.2f %% of a core\n", c.name,
               queued, late_ms, 100 * t.cpu_share);
        EXPECT_LT(late_ms, 60) << "a stop ends the wait within 10 ms (with room for a loaded machine)";
        EXPECT_LT(t.cpu_share, 0.01) << "the wait sleeps";
        tvk_close();
        srv.join();
    }
}

// ---- A lost line: the broadcast disconnect ----------------------------------

TEST_F(hostile_line, ABroadcastDisconnectOnALostLineFailsAsEveryOtherCall) {
    struct lost_case {
        const char *name;
        const char *scheme;  // nullptr: a pseudo-terminal
    };
    for (const lost_case &c : {lost_case{"pseudo-terminal hung up", nullptr},
                               lost_case{"TCP connection reset", "tcp"},
                               lost_case{"RFC 2217 connection reset", "rfc2217"}}) {
        SCOPED_TRACE(c.name);
        std::string slave;
        int master = -1;
        server srv;
        std::atomic<bool> reset{false};
        if (!c.scheme) {
            master = open_pty_master(slave);
            ASSERT_GE(master, 0);
            ASSERT_EQ(open_as(slave), 0);
            ::close(master);  // the far end is gone
        } else {
            srv.serve([&](int fd) {
                if (std::strcmp(c.scheme, "rfc2217") == 0) telnet_open(fd, {});
                while (!reset.load()) read_some(fd, 1 << 16, 10);
                struct linger l {1, 0};  // closed with a reset, not a goodbye
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            });
            ASSERT_EQ(open_as(srv.url(c.scheme)), 0);
            reset = true;
            srv.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int32_t r = tvk_disconnect(1, nullptr);
        EXPECT_EQ(r, TVK_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
        // A call to one station says the same, as it does today.
        tvk_discprm target{{'S', 'T', '0', '0', '0', '1'}};
        EXPECT_EQ(tvk_disconnect(0, &target), TVK_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
        tvk_close();
    }
}

// ---- A name server that never answers -----------------------------------------
//
// The lookup runs in a child process with a mount, network and user
// namespace of its own: a resolv.conf of the test's that names 127.0.0.1,
// where a UDP socket takes the queries and answers none. Where the kernel
// does not allow the namespaces, the test is skipped.

struct lookup_outcome {
    int ready;  // 1: measured; 0: namespaces refused (skip); -1: set-up failed
    int32_t result;
    int err;
    double seconds;
};

bool write_file(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: the namespaces, the silent name server; -1 on failure, 0 when refused.
int enter_silent_resolver(const fsys::path &scratch) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return 0;
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    const fsys::path conf = scratch / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\n";
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return -1;
    // The loopback interface of the new network namespace, up.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
    ::close(s);
    // The name server: takes every query, answers none. Left open.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(dns, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    return 1;
}

lookup_outcome open_behind_silent_resolver(const fsys::path &scratch, int stop_after_ms) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, 0, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        lookup_outcome o{enter_silent_resolver(scratch), 0, 0, 0};
        if (o.ready == 1) {
            tvk_setportdev(0, "rfc2217://line-server.example:7001");
            tvk_comprm s = quick_settings();
            const auto t0 = net_clock::now();
            std::thread stopper;
            if (stop_after_ms >= 0)
                stopper = std::thread([stop_after_ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
                    tvk_stopreq();
                });
            errno = 0;
            o.result = tvk_open(0, &s);
            o.err = errno;
            o.seconds = seconds_since(t0);
            if (stopper.joinable()) stopper.join();
        }
        (void)!::write(fds[1], &o, sizeof o);
        _exit(0);
    }
    ::close(fds[1]);
    lookup_outcome o{-1, 0, 0, 0};
    if (::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o.ready = -1;
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return o;
}

// An open behind the silent name server: -1 within `max_s`.
void expect_lookup_bounded(const fsys::path &scratch, const char *name, int stop_after_ms, double max_s) {
    const lookup_outcome o = open_behind_silent_resolver(scratch, stop_after_ms);
    if (o.ready == 0) GTEST_SKIP() << "no user, mount and network namespaces here";
    ASSERT_EQ(o.ready, 1) << "the silent name server could not be set up";
    printf("  %-40s tvk_open %d after %.2f s (%s)\n", name, o.result, o.seconds, strerror(o.err));
    EXPECT_EQ(o.result, TVK_FAILED);
    EXPECT_LT(o.seconds, max_s);
}

TEST_F(hostile_line, ANameLookupThatIsNeverAnsweredIsBoundedByTheOpen) {
    expect_lookup_bounded(dir, "no stop: within the open's 3 s bound", -1, 3.5);
}

TEST_F(hostile_line, AStopEndsANameLookupThatIsNeverAnswered) {
    expect_lookup_bounded(dir, "a stop after 300 ms ends it", 300, 0.45);
}

// ---- Broken frames before every deadline ------------------------------------
//
// Each broken frame is thrown away and re-arms the wait; counted as a repeat
// without progress, they end the exchange as spent retries do.

struct broken_case {
    const char *name;
    const char *scheme;  // nullptr: a pseudo-terminal
    net_bytes frame;
};

net_bytes cut_frame() { return {0x10, 0x02, 33, 0x24, 'A', 'B', 0x10, 'x'}; }  // DLE x inside a frame
net_bytes long_frame() {
    net_bytes b = {0x10, 0x02, 33, 0x24};
    b.resize(4 + 4300, 0x41);  // past the 4200 bytes a frame may hold, never ended
    return b;
}

// The far end: once the host has spoken, one broken frame every 0.8 T, until
// `done` or the host is gone.
void send_broken_frames(int fd, const net_bytes &frame, const std::atomic<bool> &done) {
    while (!done.load() && read_some(fd, 1, 20).empty()) {
    }
    while (!done.load()) {
        if (!write_all(fd, frame.data(), frame.size())) return;
        for (int i = 0; i < 40 && !done.load(); ++i) {
            read_some(fd, 1 << 16, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(T_MS * 8 / 10 / 40));
        }
    }
}

TEST_F(hostile_line, BrokenFramesBeforeEveryDeadlineEndTheExchange) {
    const broken_case cases[] = {
        {"pseudo-terminal, frames cut by DLE x", nullptr, cut_frame()},
        {"pseudo-terminal, frames past 4200 bytes", nullptr, long_frame()},
        {"raw TCP, frames cut by DLE x", "tcp", cut_frame()},
        {"raw TCP, frames past 4200 bytes", "tcp", long_frame()},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        std::thread far_end;
        server srv;
        int master = -1;
        if (!c.scheme) {
            std::string slave;
            master = open_pty_master(slave);
            ASSERT_GE(master, 0);
            ASSERT_EQ(open_as(slave), 0);
            far_end = std::thread([&] { send_broken_frames(master, c.frame, done); });
        } else {
            srv.serve([&](int fd) { send_broken_frames(fd, c.frame, done); });
            ASSERT_EQ(open_as(srv.url(c.scheme)), 0);
        }
        // Without the bound only a stop ends it.
        timing t;
        int32_t r = 0;
        {
            delayed_stop stop(15000);
            r = timed(t, [&] { return receive_one(); });
        }
        done = true;
        if (far_end.joinable()) far_end.join();
        tvk_close();
        srv.join();
        if (master >= 0) ::close(master);
        printf("  %-42s %d, error word 0x%04X after %.1f s\n", c.name, r, tvk_geterrinf(), t.seconds);
        EXPECT_EQ(r, TVK_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_PROTO);
        // Two broken frames are taken as repeats (one retry: two repeats), the
        // third ends it: about 2.4 s, 5 with room for a loaded machine.
        EXPECT_LT(t.seconds, 5.0);
    }
}

}  // namespace
}  // namespace tvk::test
