// The waits on a real pseudo-terminal: a wait for input blocks until a byte,
// a stop request or its end, whichever comes first. A stop requested from
// another thread, or from the message procedure the pump runs, ends it at
// once; a stop already taken does not cut later waits short; and a frame that
// streams in is taken whole whether or not the receiver's hint of its length
// was right.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "control/control.h"
#include "link/link.h"
#include "link/run.h"
#include "tests/support/line_access.h"
#include "tests/support/link_script.h"
#include "tests/support/pty_fixture.h"

namespace tvk {
namespace {

using test::bytes;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr uint32_t LONG_WAIT_MS = 5000;  // what a wait is given; a stop must end it long before

class pty_wait : public test::pty_test {
protected:
    void SetUp() override {
        pty_test::SetUp();
        ASSERT_EQ(open_with(test::default_settings()), 0);  // 9600 8N1
    }
    void TearDown() override {
        tvk_setmsgproc(nullptr);
        take_stop_request(dl());
        pty_test::TearDown();
    }
    // Writes the bytes to the far end in pieces of `piece` bytes, one piece
    // every `every_ms`: a line that moves them at about that pace.
    void stream(const bytes &b, size_t piece, int every_ms) {
        for (size_t at = 0; at < b.size(); at += piece) {
            const size_t n = std::min(piece, b.size() - at);
            ASSERT_EQ(write(master, b.data() + at, n), static_cast<ssize_t>(n));
            std::this_thread::sleep_for(milliseconds(every_ms));
        }
    }

};

TEST_F(pty_wait, AStopFromAnotherThreadEndsAWaitWithinTenMilliseconds) {
    std::vector<double> after_request_ms;
    for (int round = 0; round < 10; ++round) {
        std::atomic<int64_t> asked_ns{0};
        std::thread other([&] {
            std::this_thread::sleep_for(milliseconds(15 + round));
            asked_ns = steady::now().time_since_epoch().count();
            tvk_stopreq();
        });
        const auto t0 = steady::now();
        port_wait_input(dl(), LONG_WAIT_MS);
        const auto back = steady::now();
        other.join();
        ASSERT_LT(ms_between(t0, back), 1000.0) << "round " << round << ": the stop, not its end, ended the wait";
        const auto asked = steady::time_point(steady::duration(asked_ns.load()));
        after_request_ms.push_back(std::max(0.0, ms_between(asked, back)));
        EXPECT_EQ(take_stop_request(dl()), 1);
    }
    std::sort(after_request_ms.begin(), after_request_ms.end());
    EXPECT_LT(after_request_ms[after_request_ms.size() / 2], 10.0)
        << "median; the slowest took " << after_request_ms.back() << " ms";
}

void stop_from_the_procedure(uintptr_t, uint32_t, uint32_t, int32_t) { tvk_stopreq(); }

TEST_F(pty_wait, AStopFromTheMessageProcedureEndsTheNextWaitAtOnce) {
    tvk_setmsgproc(stop_from_the_procedure);
    tvk_sethwnd(7, 0x8001);
    post_progress(dl());
    pump_line_messages(dl());  // where a call pumps: the procedure asks for the stop
    ASSERT_TRUE(stop_requested(dl()));
    const auto t0 = steady::now();
    port_wait_input(dl(), LONG_WAIT_MS);
    EXPECT_LT(ms_between(t0, steady::now()), 10.0);
}

TEST_F(pty_wait, AStopThatWasTakenLeavesLaterWaitsTheirWholeTime) {
    tvk_stopreq();
    EXPECT_EQ(take_stop_request(dl()), 1);
    port_wait_input(dl(), 50);  // may end at once: the stop's wake-up was still there
    const auto t0 = steady::now();
    port_wait_input(dl(), 150);
    EXPECT_GE(ms_between(t0, steady::now()), 149.0) << "nothing came and no stop: the wait takes its time";
}

TEST_F(pty_wait, AByteEndsTheWaitAndIsThere) {
    std::thread station([&] {
        std::this_thread::sleep_for(milliseconds(20));
        const uint8_t b = 0x10;
        ASSERT_EQ(write(master, &b, 1), 1);
    });
    const auto t0 = steady::now();
    port_wait_input(dl(), LONG_WAIT_MS);
    const double took = ms_between(t0, steady::now());
    station.join();
    EXPECT_LT(took, 1000.0);
    EXPECT_EQ(port_in_count(dl()), 1);
}

// A data block streams in at about 9600 bit/s (ten bytes every 10 ms); the
// receiver was told to expect a block of `expected` message bytes.
struct streamed_case {
    const char *what;
    uint16_t expected;   // 0: no hint
    size_t payload;      // data bytes of the block that comes
};

TEST_F(pty_wait, AStreamingFrameIsTakenWholeWhateverItsHint) {
    const streamed_case cases[] = {
        {"no hint", 0, 120},
        {"the length expected", 123, 120},
        {"shorter than expected", 2051, 120},
        {"longer than expected", 60, 120},
    };
    for (const streamed_case &c : cases) {
        SCOPED_TRACE(c.what);
        test::reset_link_state();
        lk().link_state = ST_RCV_DATA;
        if (c.expected) expect_frame(dl(), 0x25, 0x00, c.expected);
        bytes message = {32, 0x25, 0x00};
        for (size_t i = 0; i < c.payload; ++i) message.push_back(static_cast<uint8_t>(i * 37));
        const bytes wire = test::wire_frame(message);
        std::thread station([&] { stream(wire, 10, 10); });
        const auto t0 = steady::now();
        const uint8_t ev = receive_event(dl());
        const double took = ms_between(t0, steady::now());
        station.join();
        EXPECT_EQ(ev, EV_TYPE25);
        ASSERT_EQ(lk().rx_frame.length, message.size());
        EXPECT_TRUE(std::equal(message.begin(), message.end(), lk().rx_frame.data));
        // Streaming takes about 130 ms, then RTS stays up 30 ms; a wrong
        // hint costs at most one gather's bound more.
        EXPECT_LT(took, 1000.0);
    }
}

}  // namespace
}  // namespace tvk
