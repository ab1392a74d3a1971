// Frame reception on the virtual line: events from the bytes a station
// sends, sequence numbers, deadlines, the frame size limit, line errors,
// stop requests and the RTS raised before every return.
#include <gtest/gtest.h>

#include "control/control.h"
#include "link/link.h"
#include "tests/support/link_script.h"
#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

constexpr uint32_t POLL_T = 100;   // default_settings(): poll timeout
// Applies in the listed states other than ST_POLL, both to the wait for a first byte and to the
// gap inside a frame. Expected durations add another 30 ms, the time RTS is held up before the
// call returns, so silence costs 2030 ms here and 130 ms in the poll.
constexpr uint32_t REPLY_T = 2000; // twice the reply timeout

// Tests queue station bytes at chosen times on the virtual clock, attach a link_peer where a
// failure, stop or message must happen at a set moment, then call receive(). They judge the
// returned event, took(), and the sequence numbers and rx_frame left in lk(). Because the clock is
// virtual, durations are compared exactly, not within a tolerance.
class LinkRx : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_link_state();
        // This state gives the tests the 2000 ms wait unless they pick another one. After the
        // reset the last number is 255, so the first frame in sequence carries 32.
        lk().link_state = ST_RCV_DATA;
    }

    // One receive call; remembers when it started and returned.
    uint8_t receive() {
        started = line.now();
        const uint8_t ev = receive_event(dl());
        returned = line.now();
        return ev;
    }
    // Unsigned subtraction keeps the result right when the counter wraps between the two readings:
    // a start at 0xFFFFFFFF - 40 and a return at 89 give 130.
    uint32_t took() const { return returned - started; }

    uint32_t started = 0;
    uint32_t returned = 0;
};

TEST_F(LinkRx, AcceptedFrameIsStoredAndItsNumberTakenOver) {
    // The frame carries number 0x20 and type 0x21; the final byte is the block check. XORing the
    // six bytes before it gives 0x00, as the two 0x10 cancel and 0x02 ^ 0x20 ^ 0x21 ^ 0x03 is 0.
    line.arrive_after(10, {0x10, 0x02, 0x20, 0x21, 0x10, 0x03, 0x00});
    EXPECT_EQ(receive(), EV_TYPE21);
    EXPECT_EQ(lk().seq_no, 32);
    EXPECT_EQ(lk().prev_seq_no, 255) << "the number from before the frame";
    EXPECT_EQ(lk().rx_frame.length, 2);
    EXPECT_EQ(lk().rx_frame.data[0], 0x20);
    EXPECT_EQ(lk().rx_frame.data[1], 0x21);
    EXPECT_EQ(took(), 10u + 30u) << "returns at the frame's end, after raising RTS for 30 ms";
}

TEST_F(LinkRx, WrongBlockCheckGivesBadBccAndKeepsTheNumber) {
    line.arrive_after(10, {0x10, 0x02, 0x20, 0x21, 0x10, 0x03, 0x01});
    EXPECT_EQ(receive(), EV_BADBCC);
    // The refused frame's number 32 is not taken over, so a repetition carrying 32 is still the
    // next in sequence.
    EXPECT_EQ(lk().seq_no, 255);
}

TEST_F(LinkRx, DoubledDleIsStoredOnce) {
    lk().seq_no = 40;
    // Both 0x10 bytes of the message are doubled on the wire, four in all, yet the stored length
    // must be 6: stuffing is removed before bytes are counted or compared.
    line.arrive_after(1, wire_frame({41, 0x25, 0x00, 0x10, 0x10, 0x7F}));
    ASSERT_EQ(receive(), EV_TYPE25);
    ASSERT_EQ(lk().rx_frame.length, 6);
    EXPECT_EQ(bytes(lk().rx_frame.data, lk().rx_frame.data + 6), (bytes{41, 0x25, 0x00, 0x10, 0x10, 0x7F}));
}

// `accepted` stands for two results: EV_NONE from check_sequence called directly, and the frame
// type's own event from a full receive.
struct sequence_case {
    uint8_t state;
    uint8_t seq_before;
    uint8_t rx_seq;
    bool accepted;
};

// The rows pin four rules. In the poll 0 passes, whatever came before, and the other numbers tried
// fail. Elsewhere a last number of 0 lets 32, 200 and 255 in but not 1 or 31; 255 is followed by
// 32, not by 0 or 33; otherwise the next number is the last plus one, so 40 takes 41 and refuses
// 40 and 42.
const sequence_case sequence_cases[] = {
    {ST_POLL, 0x55, 0, true},        {ST_POLL, 0x55, 32, false},     {ST_POLL, 0x55, 0x56, false},
    {ST_RCV_DATA, 0, 31, false},     {ST_RCV_DATA, 0, 32, true},     {ST_RCV_DATA, 0, 200, true},
    {ST_RCV_DATA, 0, 1, false},      {ST_RCV_DATA, 255, 32, true},   {ST_RCV_DATA, 255, 33, false},
    {ST_RCV_DATA, 255, 0, false},    {ST_RCV_DATA, 40, 41, true},    {ST_RCV_DATA, 40, 40, false},
    {ST_RCV_DATA, 40, 42, false},    {ST_RCV_DATA, 254, 255, true},  {ST_DISC, 254, 32, false},
    {ST_SND_DATA, 100, 101, true},   {ST_RCV_REQ, 0, 255, true},     {ST_POLL, 0, 255, false},
};

TEST_F(LinkRx, SequenceNumberRules) {
    for (const auto &c : sequence_cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " lk().seq_no " << int(c.seq_before)
                                        << " frame " << int(c.rx_seq));
        lk().link_state = c.state;
        lk().seq_no = c.seq_before;
        // The direct check must leave seq_no alone, because the receive below judges the same
        // number again: had it moved 40 to 41 here, the frame numbered 41 would then be refused as
        // a repeat.
        EXPECT_EQ(check_sequence(dl(), c.rx_seq), c.accepted ? EV_NONE : EV_BADSEQ);
        const uint8_t type = c.state == ST_POLL ? 0x22 : 0x25;
        line.arrive_after(3, wire_frame({c.rx_seq, type, 0x00}));
        const uint8_t ev = receive();
        if (c.accepted) {
            EXPECT_EQ(ev, c.state == ST_POLL ? EV_TYPE22 : EV_TYPE25);
            EXPECT_EQ(lk().seq_no, c.rx_seq);
        } else {
            EXPECT_EQ(ev, EV_BADSEQ);
            EXPECT_EQ(lk().seq_no, c.seq_before);
        }
        // Holds for refused frames too: the old number is saved whether or not the frame's number
        // is then taken over.
        EXPECT_EQ(lk().prev_seq_no, c.seq_before);
    }
}

TEST_F(LinkRx, OnlyKnownTypesGiveTheirEventAndTakeOverTheNumber) {
    const struct {
        uint8_t type;
        uint8_t event;
    } cases[] = {
        {0x21, EV_TYPE21},    {0x22, EV_TYPE22},    {0x24, EV_TYPE24},    {0x25, EV_TYPE25},
        {0x31, EV_OTHERTYPE}, {0x32, EV_OTHERTYPE}, {0x35, EV_OTHERTYPE}, {0xF1, EV_OTHERTYPE},
        {0x00, EV_OTHERTYPE}, {0x23, EV_OTHERTYPE}, {0xFF, EV_OTHERTYPE}, {0xF2, EV_OTHERTYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        lk().seq_no = 60;
        line.arrive_after(2, wire_frame({61, c.type, 0x01, 0x02}));
        EXPECT_EQ(receive(), c.event);
        // Number 61 is in sequence in each case, so it is the type alone that decides whether it
        // is taken over. An unknown type leaves 60 in place.
        EXPECT_EQ(lk().seq_no, c.event == EV_OTHERTYPE ? 60 : 61);
    }
}

TEST_F(LinkRx, ControlSequencesBetweenFrames) {
    const struct {
        uint8_t ctl;
        uint8_t event;
    } cases[] = {{ACK, EV_ACK}, {NAK, EV_NAK}, {ENQ, EV_ENQ}, {EOT, EV_EOT}};
    for (const auto &c : cases) {
        line.arrive_after(25, wire_control(c.ctl));
        EXPECT_EQ(receive(), c.event);
        EXPECT_EQ(took(), 25u + 30u) << "at once";
    }
}

// Byte sequences that form no event: the receiver drops them and waits on
// under its first deadline; a DLE ACK afterwards is still seen.
TEST_F(LinkRx, MalformedSequencesAreDroppedSilently) {
    const struct {
        const char *name;
        bytes noise;
    } cases[] = {
        {"unknown control 10 07", {0x10, 0x07}},
        {"10 10 02 starts no frame", {0x10, 0x10, 0x02, 0x41, 0x25, 0x00, 0x10, 0x03, 0x00}},
        {"dle stx inside a frame", {0x10, 0x02, 0x41, 0x25, 0x10, 0x02, 0x00, 0x10, 0x03, 0x07}},
        {"dle and a letter inside a frame", {0x10, 0x02, 0x41, 0x25, 0x10, 0x41, 0x10, 0x03, 0x00}},
        {"stray bytes", {0x02, 0x03, 0x06, 0x15, 0x41}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The frame-like noise carries 0x41, the number that would be next. If the receiver
        // wrongly took such a frame, the event or the final check of seq_no would show it.
        lk().seq_no = 0x40;
        const uint32_t t0 = line.now();
        line.arrive(t0 + 50, c.noise);
        line.arrive(t0 + 700, wire_control(ACK));
        EXPECT_EQ(receive(), EV_ACK);
        // The ACK at 700 ms ends the call at 730, so dropping the noise neither returned early nor
        // lost the bytes that followed. In the 10 10 02 case the second DLE is used up by the
        // first, which leaves the 02 without a DLE to open a frame.
        EXPECT_EQ(took(), 700u + 30u);
        EXPECT_EQ(lk().seq_no, 0x40);
    }
}

TEST_F(LinkRx, NothingReceivedTimesOutExactlyAfterTheStatesWaitTime) {
    const struct {
        uint8_t state;
        uint32_t start;  // clock at the call
        uint32_t wait;
    } cases[] = {
        {ST_POLL, 100000, POLL_T},
        {ST_RCV_REQ, 100000, REPLY_T},
        {ST_SND_DATA, 100000, REPLY_T},
        {ST_DISC, 100000, REPLY_T},
        {ST_POLL, 0xFFFFFFFFu - 40, POLL_T},      // the millisecond counter wraps during the wait
        {ST_RCV_DATA, 0xFFFFFFFFu - 1500, REPLY_T},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " start " << c.start);
        lk().link_state = c.state;
        line.set_now(c.start);
        // The previous round returned with RTS raised. It is lowered before the log position is
        // taken, so the one new entry expected below is the raise made by this call.
        port_set_rts(dl(), 0);
        const size_t log_start = line.rts_log().size();
        EXPECT_EQ(receive(), EV_TIMEOUT);
        EXPECT_EQ(took(), c.wait + 30);
        ASSERT_EQ(line.rts_log().size(), log_start + 1);
        EXPECT_TRUE(line.rts_log().back().on);
        // The sum wraps like the clock does: a start at 0xFFFFFFFF - 40 plus 100 gives 59.
        EXPECT_EQ(line.rts_log().back().at_ms, c.start + c.wait) << "RTS raised 30 ms before the return";
        EXPECT_TRUE(line.rts());
    }
}

TEST_F(LinkRx, GarbageBetweenFramesNeverExtendsTheIdleDeadline) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 500, {0x41});
    line.arrive(t0 + 1500, {0x42, 0x10, 0x07});
    line.arrive(t0 + 1999, {0x43});
    EXPECT_EQ(receive(), EV_TIMEOUT);
    // Had the byte at 1999 ms restarted the wait, the call would have lasted until 3999 + 30 ms.
    EXPECT_EQ(took(), REPLY_T + 30);
}

TEST_F(LinkRx, EveryByteInsideAFrameRearmsTheFrameDeadline) {
    lk().seq_no = 40;
    const bytes f = wire_frame({41, 0x25, 0x00, 0x10, 0x55});  // 10 02 29 25 00 10 10 55 10 03 bcc
    const uint32_t t0 = line.now();
    // DLE STX inside the idle deadline, then each byte 1999 ms after the one
    // before: far beyond the first 2000 ms, never 2000 ms between two bytes.
    line.arrive(t0 + 1000, {f[0], f[1]});
    // The frame is 11 bytes on the wire, so nine follow DLE STX one at a time. The last arrives at
    // 1000 + 9 * 1999 = 18991 ms and the call returns at 19021.
    for (size_t i = 2; i < f.size(); ++i) line.arrive(t0 + 1000 + 1999 * static_cast<uint32_t>(i - 1), {f[i]});
    EXPECT_EQ(receive(), EV_TYPE25);
    EXPECT_EQ(took(), 1000 + 1999 * static_cast<uint32_t>(f.size() - 2) + 30);
}

TEST_F(LinkRx, FrameThatStopsHalfwayTimesOutOnTheFrameDeadline) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 1500, {0x10, 0x02, 0x41});
    line.arrive(t0 + 2500, {0x25, 0x10});  // the last re-arm
    EXPECT_EQ(receive(), EV_TIMEOUT);
    // The wait counts from the bytes at 2500 ms, not from the frame's start at 1500: 2500 + 2000 +
    // 30 = 4530.
    EXPECT_EQ(took(), 2500 + REPLY_T + 30);
}

// Frame size limit: 4200 message bytes stored, the 4201st (also a doubled
// DLE as the 4201st) discards the frame.
TEST_F(LinkRx, FrameSizeLimit) {
    const struct {
        const char *name;
        size_t size;
        bool dle_last;
        bool accepted;
    } cases[] = {
        {"4200 bytes", 4200, false, true},
        {"4200 bytes ending in a doubled DLE", 4200, true, true},
        {"4201 bytes", 4201, false, false},
        {"4201 bytes ending in a doubled DLE", 4201, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lk().seq_no = 40;
        bytes msg(c.size);
        msg[0] = 41;
        msg[1] = 0x25;
        // Filler values run from 0x20 to 0x5F and so contain no DLE; in the dle_last cases the
        // final byte is the single one that gets doubled on the wire.
        for (size_t i = 2; i < c.size; ++i) msg[i] = static_cast<uint8_t>(0x20 + i % 64);
        if (c.dle_last) msg.back() = 0x10;
        const uint32_t t0 = line.now();
        line.arrive(t0 + 1500, wire_frame(msg));
        const uint8_t ev = receive();
        if (c.accepted) {
            EXPECT_EQ(ev, EV_TYPE25);
            ASSERT_EQ(lk().rx_frame.length, c.size);
            EXPECT_EQ(bytes(lk().rx_frame.data, lk().rx_frame.data + c.size), msg);
            EXPECT_EQ(took(), 1500u + 30u);
        } else {
            EXPECT_EQ(ev, EV_TIMEOUT);
            EXPECT_EQ(lk().seq_no, 40);
            // The frame arrives 500 ms before the first idle deadline. A return at 3530 ms rather
            // than 2030 shows that the discard started a new wait.
            EXPECT_EQ(took(), 1500 + REPLY_T + 30) << "a fresh idle deadline from the discard on";
        }
    }
}

TEST_F(LinkRx, ReceiverWaitsOnAfterADiscardedFrame) {
    lk().seq_no = 40;
    bytes big(4300, 0x33);
    big[0] = 41;
    big[1] = 0x25;
    const uint32_t t0 = line.now();
    line.arrive(t0 + 100, wire_frame(big));
    // Reuses number 41 from the oversized frame. It is accepted because a discarded frame does not
    // move seq_no from 40.
    line.arrive(t0 + 900, wire_frame({41, 0x25, 0xFF}));
    EXPECT_EQ(receive(), EV_TYPE25);
    EXPECT_EQ(lk().rx_frame.length, 3);
    EXPECT_EQ(lk().seq_no, 41);
}

// A byte read fails once, at a chosen point; the driver reports `bits`.
struct line_error_case {
    const char *name;
    bytes before;  // bytes read before the failing read
    uint32_t bits;
    uint8_t event;
};

TEST_F(LinkRx, FailedReadsAndLineErrors) {
    const bytes frame = wire_frame({41, 0x25, 0x00, 0x61});
    const bytes head(frame.begin(), frame.begin() + 1);      // DLE
    const bytes inside(frame.begin(), frame.begin() + 4);    // DLE STX seq type
    // An error counts from the opening DLE on; before that, parity and framing errors are ignored.
    // A full transmit queue is reported in both places and outranks a parity error seen in the
    // same read. A failure with no flags costs nothing: the frame still completes and is accepted.
    const line_error_case cases[] = {
        {"parity between frames is ignored", {}, LINE_PARITY, EV_TYPE25},
        {"framing between frames is ignored", {}, LINE_FRAMING, EV_TYPE25},
        {"parity after DLE drops the frame", head, LINE_PARITY, EV_LINEERR},
        {"overrun inside the frame", inside, LINE_OVERRUN, EV_LINEERR},
        {"framing inside the frame", inside, LINE_FRAMING, EV_LINEERR},
        {"transmit queue full between frames", {}, LINE_TXFULL, EV_TXFULL},
        {"transmit queue full inside the frame", inside, LINE_TXFULL | LINE_PARITY, EV_TXFULL},
        {"failure without error flags", inside, 0, EV_TYPE25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lk().seq_no = 40;
        const uint32_t t0 = line.now();
        const bytes rest(frame.begin() + static_cast<long>(c.before.size()), frame.end());
        if (!c.before.empty()) line.arrive(t0 + 100, c.before);
        line.arrive(t0 + 200, rest);
        link_peer peer(line);
        // The failure is armed for the moment `rest` arrives, so it hits the first read after the
        // bytes in `before`.
        peer.at(t0 + 200, [&](vline::line &l) { l.fail_reads(1, c.bits); });
        peer.attach();
        EXPECT_EQ(receive(), c.event);
        line.set_peer(nullptr);
        if (c.event == EV_TYPE25) {
            EXPECT_EQ(lk().seq_no, 41);
        }
        if (c.event == EV_LINEERR) {
            EXPECT_EQ(lk().seq_no, 40) << "the completed frame is dropped";
        }
        // The return time is checked for these two events; for EV_TXFULL the table fixes the event
        // alone.
        if (c.event == EV_TYPE25 || c.event == EV_LINEERR) {
            EXPECT_EQ(took(), 200u + 30u);
        }
    }
}

// Two failed reads inside one frame: the second decides, except that a
// transmit-queue-full error is never given up.
TEST_F(LinkRx, SecondFailedReadReplacesALineErrorButNotTxFull) {
    const struct {
        const char *name;
        uint32_t first, second;
        uint8_t event;
    } cases[] = {
        {"line error forgotten by a failure without flags", LINE_PARITY, 0, EV_TYPE25},
        {"line error kept by another line error", LINE_PARITY, LINE_FRAMING, EV_LINEERR},
        {"transmit queue full kept", LINE_TXFULL, 0, EV_TXFULL},
    };
    const bytes frame = wire_frame({41, 0x25, 0x00, 0x61});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lk().seq_no = 40;
        const uint32_t t0 = line.now();
        line.arrive(t0 + 100, bytes(frame.begin(), frame.begin() + 4));
        line.arrive(t0 + 200, bytes(frame.begin() + 4, frame.begin() + 5));
        line.arrive(t0 + 300, bytes(frame.begin() + 5, frame.end()));
        link_peer peer(line);
        peer.at(t0 + 200, [&](vline::line &l) { l.fail_reads(1, c.first); });
        peer.at(t0 + 300, [&](vline::line &l) { l.fail_reads(1, c.second); });
        peer.attach();
        EXPECT_EQ(receive(), c.event);
        // Neither failure ends the call by itself: the error is held while the rest of the frame
        // is read, and the verdict comes with its last byte at 300 ms.
        EXPECT_EQ(took(), 300u + 30u) << "at the frame's end";
        line.set_peer(nullptr);
    }
}

TEST_F(LinkRx, PendingLineErrorEndsTheCallAtTheNextDropInsteadOfWaiting) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 100, {0x10});
    line.arrive(t0 + 200, {0x41, 0x10, 0x41});  // 41 fails; then DLE and a letter
    link_peer peer(line);
    peer.at(t0 + 200, [](vline::line &l) { l.fail_reads(1, LINE_PARITY); });
    peer.attach();
    EXPECT_EQ(receive(), EV_LINEERR);
    EXPECT_EQ(took(), 200u + 30u) << "not at the deadline";
}

TEST_F(LinkRx, ControlSequenceWinsOverAPendingError) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 100, {0x10});
    line.arrive(t0 + 200, {ACK});
    link_peer peer(line);
    peer.at(t0 + 200, [](vline::line &l) { l.fail_reads(1, LINE_FRAMING); });
    peer.attach();
    // Unlike a frame, which a pending line error discards, a DLE ACK completed after the failed
    // read is still reported.
    EXPECT_EQ(receive(), EV_ACK);
}

TEST_F(LinkRx, StopRequestEndsTheCallOnlyWhenTheDeadlinePasses) {
    const uint32_t t0 = line.now();
    link_peer peer(line);
    peer.at(t0 + 500, [](vline::line &) { tvk_stopreq(); });
    peer.attach();
    line.arrive(t0 + 800, wire_control(ACK));  // not read after the request
    EXPECT_EQ(receive(), EV_STOP);
    EXPECT_EQ(took(), REPLY_T + 30);
    // The two bytes are the DLE and the ACK from 800 ms: after the request at 500 ms the call
    // stops reading but sits out its deadline.
    EXPECT_EQ(line.input_waiting(), 2u);
    // receive_event reports the stop without clearing it. Taking the request clears it, hence 1
    // and then 0.
    EXPECT_EQ(take_stop_request(dl()), 1);
    EXPECT_EQ(take_stop_request(dl()), 0);
}

TEST_F(LinkRx, StopInsideAFrameWaitsForTheFrameDeadline) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 1000, {0x10, 0x02, 0x41});
    line.arrive(t0 + 1200, {0x25});
    link_peer peer(line);
    peer.at(t0 + 1300, [](vline::line &) { tvk_stopreq(); });
    peer.attach();
    // These bytes would finish the frame, but they come after the stop and must not be read. The
    // deadline stays at 1200 + 2000 ms.
    line.arrive(t0 + 1400, {0x00, 0x10, 0x03, 0x00});
    EXPECT_EQ(receive(), EV_STOP);
    EXPECT_EQ(took(), 1200 + REPLY_T + 30) << "the frame deadline as last re-armed";
    take_stop_request(dl());
}

TEST_F(LinkRx, EventCompletedBeforeTheStopIsReturned) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 100, wire_control(NAK));
    link_peer peer(line);
    // At 101 ms the NAK is already complete and the call is in its 30 ms of raised RTS, so the
    // request cannot change the event. It stays pending and is cleared at the end.
    peer.at(t0 + 101, [](vline::line &) { tvk_stopreq(); });
    peer.attach();
    EXPECT_EQ(receive(), EV_NAK);
    EXPECT_EQ(took(), 100u + 30u);
    take_stop_request(dl());
}

// Messages are pumped once, at the start of the call: a stop requested from
// the message procedure there is seen; a message posted during the wait is
// delivered only by the next call.
int delivered = 0;
// Message 1 requests a stop; other messages are just counted, which lets the test tell which pump
// delivered what.
void stop_from_window(uintptr_t, uint32_t message, uint32_t, int32_t) {
    ++delivered;
    if (message == 1) tvk_stopreq();
}

TEST_F(LinkRx, MessagesArePumpedOnceAtTheStart) {
    delivered = 0;
    tvk_setmsgproc(stop_from_window);
    post_window_message(dl().control.messages, 0, 1, 0, 0);
    const uint32_t t0 = line.now();
    link_peer peer(line);
    peer.at(t0 + 10, [](vline::line &) { post_window_message(dl().control.messages, 0, 2, 0, 0); });
    peer.attach();
    line.arrive(t0 + 100, wire_control(ACK));
    EXPECT_EQ(receive(), EV_STOP) << "stop from the pump at the start";
    EXPECT_EQ(delivered, 1) << "the message posted during the wait waits for the next pump";
    // Without this the request would still be pending in the second call, which is meant to return
    // the ACK left unread by the first.
    take_stop_request(dl());
    line.set_peer(nullptr);
    lk().link_state = ST_POLL;
    EXPECT_EQ(receive(), EV_ACK);
    // The second call's pump delivers message 2, posted 10 ms into the first call.
    EXPECT_EQ(delivered, 2);
    tvk_setmsgproc(nullptr);
}

// A frame too short to hold its number and type is judged by zeros, not by
// what the frame before it left in the buffer.
TEST_F(LinkRx, FrameWithoutNumberOrTypeReadsThemAsZero) {
    lk().seq_no = 40;
    // Leaves 41 and 0x25 at the start of the buffer. If a short frame were judged by these
    // leftovers, it would pass as a type 0x25 frame in sequence.
    line.arrive_after(1, wire_frame({41, 0x25, 0x00}));
    ASSERT_EQ(receive(), EV_TYPE25);
    lk().seq_no = 40;  // as if that block had not been taken over
    for (const bytes &msg : {bytes{}, bytes{41}}) {
        SCOPED_TRACE(msg.size());
        lk().link_state = ST_RCV_DATA;
        line.arrive_after(1, wire_frame(msg));
        // Empty: number 0 is out of sequence. {41}: in sequence, type 0.
        EXPECT_EQ(receive(), msg.empty() ? EV_BADSEQ : EV_OTHERTYPE);
        EXPECT_EQ(lk().seq_no, 40);
        EXPECT_EQ(lk().rx_frame.data[0], msg.empty() ? 0 : 41);
        EXPECT_EQ(lk().rx_frame.data[1], 0);
        // The poll expects number 0, so here the empty frame passes the sequence check and fails
        // on its type instead. Together with EV_BADSEQ above, this shows the absent number is
        // really read as 0.
        lk().link_state = ST_POLL;
        line.arrive_after(1, wire_frame(msg.empty() ? bytes{} : bytes{0}));
        EXPECT_EQ(receive(), EV_OTHERTYPE);
    }
}

TEST_F(LinkRx, ClosedPortTimesOutUnderTheLastTimeouts) {
    ASSERT_EQ(tvk_close(), 0);
    line.arrive_after(10, wire_control(ACK));
    lk().link_state = ST_POLL;
    EXPECT_EQ(receive(), EV_TIMEOUT);
    // The ACK due at 10 ms is not received. The poll timeout set while the port was open still
    // applies, and so does the 30 ms for RTS, giving 130 ms.
    EXPECT_EQ(took(), POLL_T + 30);
}

}  // namespace
}  // namespace tvk::test
