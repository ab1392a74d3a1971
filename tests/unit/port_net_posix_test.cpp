// The network backend against small servers on 127.0.0.1: raw TCP, a
// Telnet COM-PORT-OPTION server, servers that refuse, stay silent, answer
// wrongly or hang up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port/port.h"
#include "platform/rfc2217.h"
#include "tests/support/net_server.h"
#include "tests/support/port_fixture.h"
#include "tests/support/virtual_clock.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk {
namespace {

using bytes = std::vector<uint8_t>;
using namespace telnet;
using clock_type = std::chrono::steady_clock;
using test::far_view;
using test::parse_far;
using test::read_some;
using test::send_all;
using test::seconds_since;
using test::server;
using test::telnet_open;
using test::telnet_server_script;

class net_port : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_port_and_control();
        port_use_backend(dl(), nullptr);
    }
    void TearDown() override {
        if (dl().port.record.is_open) tvk_close();
        tvk_setportdev(0, "/dev/ttyS0");
    }
    // Opens "com1" as `device` at 19200 8N2; returns tvk_open's result and errno.
    int32_t open_as(const std::string &device, int *err = nullptr) {
        EXPECT_EQ(tvk_setportdev(0, device.c_str()), 0);
        tvk_comprm s = test::default_settings();
        s.baud_index = 4;
        s.stop_bits = 2;
        errno = 0;
        const int32_t r = tvk_open(0, &s);
        if (err) *err = errno;
        return r;
    }
    bool gone() { return port_line_gone(dl()); }
};

TEST_F(net_port, RawLineCarriesEveryByteBothWaysAndCountsItsQueues) {
    server srv;
    bytes far_got;
    bytes to_host(5000);
    for (size_t i = 0; i < to_host.size(); ++i) to_host[i] = static_cast<uint8_t>(i * 7);
    srv.serve([&](int fd) {
        far_got = read_some(fd, 256);
        send_all(fd, to_host);
        read_some(fd, 1, 3000);  // until the host closes
    });
    ASSERT_EQ(open_as(srv.url("tcp")), 0);
    EXPECT_STREQ(current_device(dl()).backend->name, "network");
    bytes out(256);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);  // 0x10, 0xFF among them
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), out.data(), 256, &written), 0);
    EXPECT_EQ(written, 256u);
    drain_output(dl());
    EXPECT_EQ(port_out_count(dl()), 0);
    EXPECT_EQ(port_set_rts(dl(), 1), IO_FAILED) << "raw TCP has no modem lines; the result is ignored";

    bytes got;
    const auto t0 = clock_type::now();
    while (got.size() < to_host.size() && seconds_since(t0) < 5) {
        port_wait_input(dl(), 50);
        const int32_t n = port_in_count(dl());
        ASSERT_GE(n, 0);
        bytes piece(static_cast<size_t>(n));
        uint32_t read = 0;
        if (n) {
            EXPECT_EQ(test::read_exactly(dl(), piece.data(), static_cast<uint32_t>(n), &read), 0);
        }
        got.insert(got.end(), piece.begin(), piece.begin() + read);
    }
    EXPECT_EQ(got, to_host);
    EXPECT_FALSE(gone());
    EXPECT_EQ(tvk_close(), 0);
    srv.join();
    EXPECT_EQ(far_got, out);
}

TEST_F(net_port, TelnetLineSendsTheSettingsRtsAndPurgesAndEscapesBothWays) {
    server srv;
    bytes wire;
    srv.serve([&](int fd) {
        wire = telnet_open(fd, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // after the open's purge
        // Data with a doubled IAC and a line-state notification between.
        send_all(fd, {0x10, 0x02, IAC, IAC, 0x41, IAC, SB, OPT_COM_PORT, 106, LS_PARITY | 1, IAC, SE, 0x42});
        const bytes rest = read_some(fd, 1 << 16, 700);
        wire.insert(wire.end(), rest.begin(), rest.end());
    });
    int err = 0;
    ASSERT_EQ(open_as(srv.url("rfc2217"), &err), 0) << strerror(err);
    const uint8_t frame[] = {0x10, 0x02, 0xFF, 0x00, 0xFF, 0x10, 0x03};
    port_set_rts(dl(), 1);
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), frame, sizeof frame, &written), 0);
    drain_output(dl());
    EXPECT_EQ(port_set_rts(dl(), 0), RESULT_OK);
    port_purge(dl(), true, false);

    bytes got;
    uint32_t errors = 0;
    const auto t0 = clock_type::now();
    while (got.size() < 5 && seconds_since(t0) < 5) {
        port_wait_input(dl(), 50);
        port_line_errors(dl(), &errors);
        uint8_t b = 0;
        while (port_in_count(dl()) > 0 && port_get_byte(dl(), &b) == 0) got.push_back(b);
    }
    EXPECT_EQ(got, (bytes{0x10, 0x02, IAC, 0x41, 0x42}));
    EXPECT_EQ(errors, LINE_PARITY) << "the notified parity error, nothing else";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    tvk_close();
    srv.join();

    const far_view v = parse_far(wire);
    EXPECT_EQ(v.data, bytes(frame, frame + sizeof frame)) << "IACs doubled on the way out, undone by the server";
    // Order on the wire: the settings at open (before the session's data),
    // RTS up and down around the frame, the purge after it.
    const std::vector<bytes> settings = {
        {CPO_SET_BAUDRATE, 0, 0, 0x4B, 0}, {CPO_SET_DATASIZE, 8}, {CPO_SET_PARITY, CPO_PARITY_NONE},
        {CPO_SET_STOPSIZE, CPO_STOP_2},    {CPO_SET_CONTROL, CPO_CONTROL_NO_FLOW},
        {CPO_SET_CONTROL, CPO_CONTROL_DTR_ON}};
    ASSERT_GE(v.commands.size(), settings.size());
    for (size_t i = 0; i < settings.size(); ++i) EXPECT_EQ(v.commands[i], settings[i]) << i;
    std::vector<bytes> later(v.commands.begin() + static_cast<long>(settings.size()), v.commands.end());
    // RTS raised with the state, dropped by the open, then the test's up/down.
    const std::vector<bytes> want_later = {
        {CPO_SET_CONTROL, CPO_CONTROL_RTS_ON}, {CPO_SET_LINESTATE_MASK, LS_OVERRUN | LS_PARITY | LS_FRAMING},
        {CPO_SET_MODEMSTATE_MASK, 0},          {CPO_PURGE_DATA, CPO_PURGE_BOTH},
        {CPO_SET_CONTROL, CPO_CONTROL_RTS_OFF}, {CPO_SET_CONTROL, CPO_CONTROL_RTS_ON},
        {CPO_SET_CONTROL, CPO_CONTROL_RTS_OFF}, {CPO_PURGE_DATA, CPO_PURGE_TX}};
    EXPECT_EQ(later, want_later);
    // The frame sits between the second RTS up and the RTS down after it.
    ASSERT_EQ(v.data_before.size(), settings.size() + want_later.size());
    EXPECT_EQ(v.data_before[settings.size() + 5], 0u);
    EXPECT_EQ(v.data_before[settings.size() + 6], sizeof frame);
}

TEST_F(net_port, BytesWrittenOneByOneLeaveTogetherAtTheNextLineOperation) {
    // Each way the caller turns to the line after writing sends what it wrote.
    const std::vector<std::pair<const char *, std::function<void()>>> triggers = {
        {"output queue count", [] { port_out_count(dl()); }},
        {"input queue count", [] { port_in_count(dl()); }},
        {"wait for input", [] { port_wait_input(dl(), 0); }},
        {"sleep", [] { sleep_ms(dl(), 0); }},
        {"RTS", [] { port_set_rts(dl(), 0); }},
        {"end-of-send wait", [] { drain_output(dl()); }},
    };
    server srv;
    std::vector<bytes> seen;
    std::vector<bytes> early;
    std::atomic<int> step{0};
    srv.serve([&](int fd) {
        for (size_t i = 0; i < triggers.size(); ++i) {
            while (step.load() != static_cast<int>(2 * i + 1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            early.push_back(read_some(fd, 100, 50));  // before the trigger: nothing
            step = static_cast<int>(2 * i + 2);
            seen.push_back(read_some(fd, 10, 1000));
        }
    });
    ASSERT_EQ(open_as(srv.url("tcp")), 0);
    for (size_t i = 0; i < triggers.size(); ++i) {
        for (uint8_t b = 0; b < 10; ++b) test::put_byte(dl(), static_cast<uint8_t>(i * 16 + b));
        step = static_cast<int>(2 * i + 1);
        while (step.load() != static_cast<int>(2 * i + 2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        triggers[i].second();
    }
    srv.join();
    ASSERT_EQ(seen.size(), triggers.size());
    for (size_t i = 0; i < triggers.size(); ++i) {
        SCOPED_TRACE(triggers[i].first);
        EXPECT_TRUE(early[i].empty());
        bytes want;
        for (uint8_t b = 0; b < 10; ++b) want.push_back(static_cast<uint8_t>(i * 16 + b));
        EXPECT_EQ(seen[i], want);
    }
}

struct refusal_case {
    const char *what;
    telnet_server_script script;
    bool raw_server;  // answers nothing at all
    int err;
    double max_s;
};

TEST_F(net_port, OpenFailsWithAReasonAndWithinItsBound) {
    const refusal_case cases[] = {
        {"server refuses the COM-PORT-OPTION", {nullptr, true, false}, false, EPROTONOSUPPORT, 0.5},
        {"a raw TCP server on an rfc2217 address", {}, true, EPROTONOSUPPORT, 3.0},
        {"parity answered with another value", {[](uint8_t cmd, uint8_t v) -> uint8_t {
              return cmd == CPO_SET_PARITY ? CPO_PARITY_EVEN : v;
          }, false, false}, false, EINVAL, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server srv;
        srv.serve([&](int fd) {
            if (c.raw_server)
                read_some(fd, 1 << 16, 2500);
            else
                telnet_open(fd, c.script);
            read_some(fd, 1 << 16, 300);
        });
        int err = 0;
        const auto t0 = clock_type::now();
        EXPECT_EQ(open_as(srv.url("rfc2217"), &err), -1);
        EXPECT_LT(seconds_since(t0), c.max_s);
        EXPECT_EQ(err, c.err) << strerror(err);
        EXPECT_EQ(dl().port.record.is_open, 0);
    }
}

TEST_F(net_port, AServerThatAnswersNoSettingIsTakenAfterAShortWait) {
    server srv;
    srv.serve([](int fd) {
        telnet_open(fd, {nullptr, false, true});
        read_some(fd, 1 << 16, 1500);
    });
    const auto t0 = clock_type::now();
    EXPECT_EQ(open_as(srv.url("rfc2217")), 0);
    EXPECT_LT(seconds_since(t0), 1.5);
}

// A host name goes through the system's name service (here the hosts
// file), as an address needs none; both reach the server.
TEST_F(net_port, AHostNameIsLookedUpAndAnAddressTakenAsItIs) {
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        server srv;
        srv.serve([](int fd) { read_some(fd, 1 << 16, 300); });
        int err = 0;
        EXPECT_EQ(open_as("tcp://" + std::string(host) + ":" + std::to_string(srv.port()), &err), 0) << strerror(err);
        tvk_close();
        srv.join();
    }
}

TEST_F(net_port, RefusedUnresolvedAndMalformedAddressesFailAtOnce) {
    uint16_t closed_port = 0;
    {
        server srv;
        closed_port = srv.port();
    }  // nothing listens there any more
    struct {
        std::string device;
        int err;
    } cases[] = {{"tcp://127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED},
                 {"rfc2217://127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED},
                 {"tcp://no-such-host.invalid:1", ENXIO},
                 {"tcp://127.0.0.1:99999", EDESTADDRREQ},
                 {"rfc2217://127.0.0.1", EDESTADDRREQ}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        int err = 0;
        const auto t0 = clock_type::now();
        EXPECT_EQ(open_as(c.device, &err), -1);
        EXPECT_LT(seconds_since(t0), 1.0);
        EXPECT_EQ(err, c.err) << strerror(err);
    }
}

TEST_F(net_port, AConnectThatIsNeverAnsweredTimesOut) {
    // A listener whose queue is full drops further connection requests, as
    // an unreachable host does.
    server srv(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(srv.port());
        ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int err = 0;
    const auto t0 = clock_type::now();
    const int32_t r = open_as(srv.url("tcp"), &err);
    const double took = seconds_since(t0);
    for (int s : fillers) ::close(s);
    if (r == 0) GTEST_SKIP() << "this kernel queued the connection anyway";
    EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 4.0);
}

TEST_F(net_port, ADroppedConnectionIsTheLineGoneAndTheNextOpenConnectsAfresh) {
    server srv;
    srv.serve(
        [](int fd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // after the open's purge
            send_all(fd, {1, 2, 3});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        2);
    ASSERT_EQ(open_as(srv.url("tcp")), 0);
    bytes got;
    const auto t0 = clock_type::now();
    while (!gone() && seconds_since(t0) < 5) {
        port_wait_input(dl(), 20);
        uint8_t b = 0;
        while (port_in_count(dl()) > 0 && port_get_byte(dl(), &b) == 0) got.push_back(b);
    }
    EXPECT_TRUE(gone());
    EXPECT_EQ(got, (bytes{1, 2, 3})) << "what arrived before the drop is still read";
    const uint8_t b = 9;
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), &b, 1, &written), IO_FAILED);
    // Nothing to wait for on a lost line: the wait returns at once, and the
    // run loop ends the exchange instead of waiting again (no spinning).
    const auto t1 = clock_type::now();
    port_wait_input(dl(), 1000);
    EXPECT_LT(seconds_since(t1), 0.5);
    EXPECT_EQ(tvk_close(), 0);

    ASSERT_EQ(open_as(srv.url("tcp")), 0);
    EXPECT_FALSE(gone());
    got.clear();
    const auto t2 = clock_type::now();
    while (got.size() < 3 && seconds_since(t2) < 5) {
        port_wait_input(dl(), 20);
        uint8_t c = 0;
        while (port_in_count(dl()) > 0 && port_get_byte(dl(), &c) == 0) got.push_back(c);
    }
    EXPECT_EQ(got, (bytes{1, 2, 3}));
    EXPECT_EQ(srv.accepted.load(), 2);
}

TEST_F(net_port, AFarEndThatTakesNothingEndsTheEndOfSendWaitAsTheLineGone) {
    // The server's connection reads nothing and has a tiny window: the host's
    // output stops moving. The end-of-send wait must not last for ever. The
    // line runs on a virtual clock from the first write on, so its bound of
    // seconds passes in no real time.
    server srv(4, 2048);
    std::atomic<bool> done{false};
    srv.serve([&](int) {
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_EQ(open_as(srv.url("tcp")), 0);  // 19200 bit/s: the bound is 5 s and 1.5 s of line time
    test::virtual_clock virtual_time(real_tick_ms(nullptr));
    dl().clock = virtual_time.clock();
    const auto t0 = clock_type::now();
    bytes block(4096, 0x55);
    int32_t r = 0;
    for (int i = 0; i < 4096 && r == 0; ++i) {
        uint32_t written = 0;
        r = port_write(dl(), block.data(), static_cast<uint32_t>(block.size()), &written);
    }
    EXPECT_EQ(r, IO_WRITE_TIMEOUT) << "the kernel's buffers filled up";
    const uint32_t drain_start = virtual_time.now();
    drain_output(dl());
    const uint32_t took_ms = virtual_time.now() - drain_start;
    done = true;
    EXPECT_TRUE(gone());
    constexpr uint32_t bound_ms = 5000 + 2 * 1448 * 10 * 1000 / 19200;  // no byte for 5 s, two segments' line time
    // The output last moved before the write that timed out (and waited its 100 ms).
    EXPECT_GE(took_ms, bound_ms - 100);
    EXPECT_LE(took_ms, bound_ms + 20);
    EXPECT_LT(seconds_since(t0), 2.0) << "virtual time";
    EXPECT_EQ(port_out_count(dl()), 0);
    dl().clock = line_clock{};
}

TEST_F(net_port, ABrokenTelnetStreamIsTheLineGone) {
    server srv;
    srv.serve([](int fd) {
        telnet_open(fd, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // after the open
        bytes endless = {IAC, SB, OPT_COM_PORT};
        endless.resize(SB_LIMIT + 100, 0x20);
        send_all(fd, endless);
        read_some(fd, 1 << 16, 1000);
    });
    ASSERT_EQ(open_as(srv.url("rfc2217")), 0);
    const auto t0 = clock_type::now();
    while (!gone() && seconds_since(t0) < 3) port_wait_input(dl(), 20), port_in_count(dl());
    EXPECT_TRUE(gone());
    EXPECT_EQ(port_in_count(dl()), 0);
    // Commands for a line that is gone are dropped: the output queue stays
    // empty and the end-of-send wait returns (it once waited forever here).
    EXPECT_EQ(port_set_rts(dl(), 0), RESULT_OK);
    drain_output(dl());
    EXPECT_EQ(port_out_count(dl()), 0);
}

}  // namespace
}  // namespace tvk
