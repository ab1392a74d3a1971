// The protocol state machine on the virtual line: runs driven by a scripted
// station through every row of the state table, the retry budget, repeated
// frames, the file-send pipeline and the ends of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "control/control.h"
#include "link/state_table.h"
#include "tests/support/link_script.h"
#include "tests/support/port_fixture.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

constexpr uint8_t SEQ = 40;  // lk().seq_no at the start of a run outside the poll

// What the station does first in a run.
enum class stim {
    none,        // nothing: the deadline passes
    eot, nak, enq, ack,
    known_frame,  // next number, a type with an event fitting nowhere but the poll (0x22)
    other_type,   // next number, type 0x31
    bad_bcc,
    bad_seq,
    line_error,   // a read fails with a parity error inside a frame
    txfull,       // a read fails with the transmit-queue-full error
    stop,         // a stop request
};

// The number a station frame must carry in `state` to pass.
uint8_t next_number(uint8_t state) { return state == ST_POLL ? 0 : static_cast<uint8_t>(SEQ + 1); }

// The last frame the host sent in each state; re-sent on NAK and after ENQ.
bytes last_sent_message() { return {SEQ, 0x25, MARK_NEXT, 'L', 'S'}; }

// Every case gets a fresh virtual line, peer and link state.
class LinkState : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { release(); }

    void release() {
        peer.reset();
        if (dl().port.record.is_open) tvk_close();
        if (line) line->uninstall();
        line.reset();
        port_use_backend(dl(), nullptr);
    }
    void reset_all() {
        release();
        reset_port_and_control();
        line = std::make_unique<vline::line>();
        line->install();
        peer = std::make_unique<link_peer>(*line);
        reset_link_state();
    }

    // A fresh case with the port open under `limit` retries.
    void open_with_retries(int32_t limit) {
        reset_all();
        tvk_comprm s = default_settings();
        s.retry_limit = limit;
        ASSERT_EQ(tvk_open(0, &s), 0);
        line->clear_sent();
    }

    // Puts `message` into the slot that send_frame has just sent.
    void prime_last_sent(const bytes &message) {
        load_current_slot(message);
        lk().tx_buffers.current ^= 1;
    }

    void start(uint8_t state) {
        start_run(dl(), state);
        lk().seq_no = state == ST_POLL ? 0x77 : SEQ;
        lk().prev_seq_no = lk().seq_no;
        prime_last_sent(last_sent_message());
    }

    // Queues the station's first move, 5 ms after the run starts.
    void stage(stim s, uint8_t state) {
        const uint32_t t = line->now() + 5;
        const uint8_t n = next_number(state);
        switch (s) {
        case stim::none: break;
        case stim::eot: line->arrive(t, wire_control(EOT)); break;
        case stim::nak: line->arrive(t, wire_control(NAK)); break;
        case stim::enq: line->arrive(t, wire_control(ENQ)); break;
        case stim::ack: line->arrive(t, wire_control(ACK)); break;
        case stim::known_frame: line->arrive(t, wire_frame({n, 0x22, 0x01, 0x02})); break;
        case stim::other_type: line->arrive(t, wire_frame({n, 0x31, 0x01})); break;
        case stim::bad_bcc: line->arrive(t, wire_frame_bad_bcc({n, 0x25, 0x00})); break;
        case stim::bad_seq: line->arrive(t, wire_frame({static_cast<uint8_t>(n + 7), 0x25, 0x00})); break;
        case stim::line_error:
            line->arrive(t, {DLE, STX});
            line->arrive(t + 1, {n, 0x25, 0x00, DLE, ETX, 0x00});
            peer->at(t + 1, [](vline::line &l) { l.fail_reads(1, LINE_PARITY); });
            break;
        case stim::txfull:
            line->arrive(t, {0x41});
            peer->at(t, [](vline::line &l) { l.fail_reads(1, LINE_TXFULL); });
            break;
        case stim::stop:
            peer->at(t, [](vline::line &) { tvk_stopreq(); });
            break;
        }
    }

    void run(uint8_t state, stim first) {
        start(state);
        stage(first, state);
        peer->attach();
        run_exchange(dl());
        take_stop_request(dl());
    }

    bytes resent() const { return wire_frame(last_sent_message()); }

    std::unique_ptr<vline::line> line;
    std::unique_ptr<link_peer> peer;
};

using tx_list = std::vector<bytes>;
const bytes W_ACK = wire_control(ACK), W_NAK = wire_control(NAK), W_EOT = wire_control(EOT),
            W_ENQ = wire_control(ENQ);

const char *state_name(uint8_t s) {
    static const char *names[] = {"ST_POLL",     "ST_RCV_REQ", "ST_RCV_DATA", "ST_SND_REQ",
                                  "ST_SND_HEAD", "ST_SND_DATA", "ST_SPARE6",  "ST_SPARE7",
                                  "ST_SPARE8",   "ST_RCV_END", "ST_DISC",     "ST_RCV_NEXT"};
    return s < ST_COUNT ? names[s] : "?";
}

// One expected end of a run.
struct outcome {
    tx_list sent;
    uint8_t status;
    uint8_t state;
    uint32_t errors;
};

void expect_outcome(const link_peer &peer, const outcome &o) {
    EXPECT_EQ(peer.transmissions(), o.sent);
    EXPECT_EQ(int(lk().run_status), int(o.status));
    EXPECT_EQ(int(lk().link_state), int(o.state));
    EXPECT_EQ(dl().control.error_word, o.errors);
}

// ---- One event in every row ---------------------------------------------------

struct row_case {
    uint8_t state;
    outcome expected;
};

class EveryRow : public LinkState {
protected:
    void check_rows(stim s, const std::vector<row_case> &rows) {
        ASSERT_EQ(rows.size(), size_t{ST_COUNT});
        for (const auto &r : rows) {
            SCOPED_TRACE(state_name(r.state));
            open_with_retries(3);
            run(r.state, s);
            expect_outcome(*peer, r.expected);
        }
    }
};

TEST_F(EveryRow, StationEot) {
    const outcome ended{{}, RUN_ENDED, ST_IDLE, ERR_PEEREOT};
    check_rows(stim::eot, {
                              {ST_POLL, {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
                              {ST_RCV_REQ, ended},
                              {ST_RCV_DATA, ended},
                              {ST_SND_REQ, ended},
                              {ST_SND_HEAD, ended},
                              {ST_SND_DATA, ended},
                              {ST_SPARE6, ended},
                              {ST_SPARE7, ended},
                              {ST_SPARE8, ended},
                              {ST_RCV_END, {{}, RUN_OK, ST_IDLE, 0}},
                              {ST_DISC, ended},
                              {ST_RCV_NEXT, ended},
                          });
}

// A stop ends every state with EOT and clears the retries already used.
TEST_F(LinkState, StopRequestInEveryState) {
    for (uint8_t s = 0; s < ST_COUNT; ++s) {
        SCOPED_TRACE(state_name(s));
        open_with_retries(3);
        start(s);
        lk().retry_count = 2;
        stage(stim::stop, s);
        peer->attach();
        run_exchange(dl());
        EXPECT_EQ(take_stop_request(dl()), 1) << "the handler leaves the flag to the call";
        expect_outcome(*peer, {{W_EOT}, RUN_STOPPED, ST_IDLE, 0});
        EXPECT_EQ(lk().retry_count, 0);
    }
}

TEST_F(EveryRow, TransmitQueueFull) {
    std::vector<row_case> rows{{ST_POLL, {{}, RUN_FAILED, ST_IDLE, 0}}};
    for (uint8_t s = 1; s < ST_COUNT; ++s) rows.push_back({s, {{W_EOT}, RUN_FAILED, ST_IDLE, 0}});
    check_rows(stim::txfull, rows);
}

// A frame of a type without an event: ignored while a poll reply is awaited,
// a protocol error everywhere else.
TEST_F(EveryRow, FrameOfUnknownType) {
    std::vector<row_case> rows;
    for (uint8_t s = 0; s < ST_COUNT; ++s) rows.push_back({s, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}});
    rows[ST_POLL] = {ST_POLL, {{}, RUN_NOREPLY, ST_IDLE, 0}};  // ignored; then the poll deadline passes
    check_rows(stim::other_type, rows);
}

TEST_F(LinkState, UnknownTypeInThePollWaitsForTheReply) {
    open_with_retries(3);
    start(ST_POLL);
    line->arrive_after(5, wire_frame({0, 0x31, 0x01}));
    line->arrive_after(50, wire_frame({0, 0x22, 0x01, 0x00}));
    peer->attach();
    run_exchange(dl());
    expect_outcome(*peer, {{W_ACK}, RUN_OK, ST_IDLE, 0});
}

// The station's NAK: answered with NAK before anything was acknowledged,
// with the last frame in the send states and the disconnect, a protocol
// error in the other receive states.
TEST_F(LinkState, StationNakPerState) {
    const struct {
        uint8_t state;
        bool resend;  // answered with the last frame
        bool nak;     // answered with NAK
        outcome expected;
    } cases[] = {
        {ST_POLL, false, false, {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {ST_RCV_REQ, false, true, {}},
        {ST_RCV_DATA, false, false, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {ST_RCV_NEXT, false, false, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {ST_RCV_END, false, false, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {ST_SND_REQ, true, false, {}},
        {ST_SND_HEAD, true, false, {}},
        {ST_SND_DATA, true, false, {}},
        {ST_DISC, true, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(state_name(c.state));
        open_with_retries(3);
        // Where the run goes on, the station then ends it with EOT.
        peer->answer(W_EOT);
        run(c.state, stim::nak);
        if (c.resend || c.nak) {
            expect_outcome(*peer, {{c.resend ? resent() : W_NAK}, RUN_ENDED, ST_IDLE, ERR_PEEREOT});
            EXPECT_EQ(lk().retry_count, 1);
        } else {
            expect_outcome(*peer, c.expected);
        }
    }
}

struct retry_case {
    uint8_t state;
    stim event;
    outcome expected;
};

// Single cells of the table with retries left. The station answers every
// transmission with EOT and also sends EOT 300 ms into the run, which ends a
// run whose first event was ignored.
TEST_F(LinkState, AnswersPerStateAndEvent) {
    const outcome peer_ended{{}, RUN_ENDED, ST_IDLE, ERR_PEEREOT};
    const outcome proto_ended{{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO};
    const outcome proto_failed{{W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO};
    const auto then_peer_eot = [](const bytes &answer) { return outcome{{answer}, RUN_ENDED, ST_IDLE, ERR_PEEREOT}; };
    const retry_case cases[] = {
        {ST_POLL, stim::bad_seq, {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {ST_POLL, stim::line_error, {{W_NAK, W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {ST_RCV_REQ, stim::bad_seq, proto_failed},
        {ST_RCV_REQ, stim::line_error, then_peer_eot(W_NAK)},
        {ST_RCV_REQ, stim::ack, proto_ended},
        {ST_RCV_DATA, stim::bad_bcc, then_peer_eot(W_NAK)},
        {ST_RCV_DATA, stim::ack, proto_ended},
        {ST_RCV_DATA, stim::known_frame, proto_ended},
        {ST_RCV_NEXT, stim::line_error, then_peer_eot(W_NAK)},
        {ST_RCV_NEXT, stim::bad_seq, proto_failed},
        {ST_RCV_END, stim::bad_bcc, proto_ended},
        {ST_RCV_END, stim::line_error, {{W_NAK}, RUN_OK, ST_IDLE, 0}},
        {ST_RCV_END, stim::bad_seq, proto_failed},
        {ST_RCV_END, stim::ack, proto_ended},
        {ST_SND_REQ, stim::bad_bcc, proto_ended},
        {ST_SND_HEAD, stim::known_frame, proto_ended},
        {ST_SND_DATA, stim::bad_seq, proto_ended},
        {ST_SPARE6, stim::nak, peer_ended},
        {ST_SPARE6, stim::bad_bcc, peer_ended},
        {ST_SPARE6, stim::bad_seq, peer_ended},
        {ST_SPARE6, stim::enq, peer_ended},
        {ST_SPARE6, stim::line_error, then_peer_eot(W_NAK)},
        {ST_SPARE6, stim::ack, proto_ended},
        {ST_SPARE7, stim::ack, peer_ended},
        {ST_SPARE7, stim::nak, peer_ended},
        {ST_SPARE7, stim::line_error, then_peer_eot(W_ENQ)},
        {ST_SPARE7, stim::bad_bcc, proto_ended},
        {ST_SPARE8, stim::nak, peer_ended},
        {ST_SPARE8, stim::enq, proto_ended},
        {ST_DISC, stim::line_error, then_peer_eot(W_ENQ)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << state_name(c.state) << " event " << int(c.event));
        open_with_retries(3);
        peer->answer(W_EOT);
        peer->answer(W_EOT);
        line->arrive_after(300, W_EOT);
        run(c.state, c.event);
        expect_outcome(*peer, c.expected);
    }
}

// ---- Retry budget ---------------------------------------------------------------

TEST_F(LinkState, RetryLimitZeroEndsAtTheFirstRetry) {
    const outcome no_reply_silent{{}, RUN_NOREPLY, ST_IDLE, 0};
    const outcome eot_proto_failed{{W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO};
    const outcome eot_noresp{{W_EOT}, RUN_NOREPLY, ST_IDLE, ERR_NORESP};
    const retry_case cases[] = {
        {ST_POLL, stim::bad_bcc, no_reply_silent},
        {ST_POLL, stim::line_error, no_reply_silent},
        {ST_POLL, stim::none, no_reply_silent},
        {ST_RCV_REQ, stim::bad_bcc, eot_proto_failed},
        {ST_RCV_REQ, stim::nak, eot_proto_failed},
        {ST_RCV_REQ, stim::none, eot_noresp},
        {ST_RCV_DATA, stim::bad_bcc, eot_proto_failed},
        {ST_RCV_DATA, stim::line_error, eot_proto_failed},
        {ST_RCV_DATA, stim::none, eot_noresp},
        {ST_RCV_NEXT, stim::bad_bcc, eot_proto_failed},
        {ST_RCV_END, stim::line_error, eot_proto_failed},
        {ST_RCV_END, stim::none, eot_noresp},
        {ST_SND_REQ, stim::none, eot_noresp},
        {ST_SND_REQ, stim::nak, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {ST_SND_HEAD, stim::line_error, eot_proto_failed},
        {ST_SND_DATA, stim::nak, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {ST_SND_DATA, stim::none, eot_noresp},
        {ST_DISC, stim::none, eot_noresp},
        {ST_DISC, stim::nak, eot_proto_failed},
        {ST_DISC, stim::line_error, eot_proto_failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << state_name(c.state) << " event " << int(c.event));
        open_with_retries(0);
        run(c.state, c.event);
        expect_outcome(*peer, c.expected);
    }
}

TEST_F(LinkState, ReceiveTimeoutsDropRtsAndWaitAgainUntilTheLimit) {
    open_with_retries(2);
    const size_t log_start = line->rts_log().size();
    const uint32_t t0 = line->now();
    run(ST_RCV_DATA, stim::none);
    expect_outcome(*peer, {{W_EOT}, RUN_NOREPLY, ST_IDLE, ERR_NORESP});
    // Three waits, each ending with RTS raised for 30 ms; the two retries
    // drop it at once without sending, the third timeout answers EOT.
    std::vector<vline::rts_change> expected{
        {t0 + 2000, true}, {t0 + 2030, false},  // retry 1
        {t0 + 4030, true}, {t0 + 4060, false},  // retry 2
        {t0 + 6060, true}, {t0 + 6110, false},  // EOT at 6090, dropped 20 ms later
    };
    const auto &log = line->rts_log();
    ASSERT_EQ(log.size(), log_start + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[log_start + i].at_ms, expected[i].at_ms) << i;
        EXPECT_EQ(log[log_start + i].on, expected[i].on) << i;
    }
    EXPECT_EQ(line->sent().front().at_ms, t0 + 6090);
}

TEST_F(LinkState, BadBlockIsAnsweredWithNakAndAcceptingAFrameKeepsTheCount) {
    open_with_retries(3);
    start(ST_RCV_REQ);
    lk().seq_no = 255;
    line->arrive_after(5, wire_frame_bad_bcc({32, 0x24, 'A', 'B'}));
    peer->answer(wire_frame({32, 0x24, 'A', 'B'}));
    peer->attach();
    run_exchange(dl());
    expect_outcome(*peer, {{W_NAK, W_ACK}, RUN_OK, ST_RCV_DATA, 0});
    EXPECT_EQ(lk().retry_count, 1) << "no reset when a frame is merely accepted";
    EXPECT_EQ(lk().seq_no, 32);
}

TEST_F(LinkState, PollBadBlockIsAnsweredByteByByteWithNak) {
    open_with_retries(3);
    start(ST_POLL);
    lk().last_ctl_char = ACK;
    line->arrive_after(5, wire_frame_bad_bcc({0, 0x21, 0x00}));
    peer->answer(wire_frame({0, 0x22, 0x00, 0x01}));
    peer->attach();
    run_exchange(dl());
    expect_outcome(*peer, {{W_NAK, W_ACK}, RUN_OK, ST_IDLE, 0});
    EXPECT_EQ(lk().retry_count, 0) << "the accepted reply resets the count";
    EXPECT_TRUE(line->rts()) << "left raised after the ACK of a poll reply";
}

// The NAK of the poll state is not a recorded control character: a later
// DLE ENQ would repeat what was sent before it.
TEST_F(LinkState, PollNakLeavesTheLastControlCharacter) {
    open_with_retries(3);
    start(ST_POLL);
    lk().last_ctl_char = EOT;
    line->arrive_after(5, wire_frame_bad_bcc({0, 0x21, 0x00}));
    peer->attach();
    run_exchange(dl());  // then silence: the poll deadline passes
    expect_outcome(*peer, {{W_NAK}, RUN_NOREPLY, ST_IDLE, 0});
    EXPECT_EQ(lk().last_ctl_char, EOT);
    EXPECT_EQ(lk().retry_count, 1);
}

TEST_F(LinkState, PollReplyAndRefusals) {
    const struct {
        const char *name;
        bytes reply;
        outcome expected;
    } cases[] = {
        {"0x21 reply", wire_frame({0, 0x21, 'S', 'T', 'A', 'T', 'I', 'O'}), {{W_ACK}, RUN_OK, ST_IDLE, 0}},
        {"0x22 reply", wire_frame({0, 0x22, 0x00, 0x01}), {{W_ACK}, RUN_OK, ST_IDLE, 0}},
        {"0x24 frame", wire_frame({0, 0x24, 0x00}), {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {"0x25 frame", wire_frame({0, 0x25, 0x00}), {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {"out of sequence", wire_frame({33, 0x21, 0x00}), {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {"DLE ACK", W_ACK, {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
        {"DLE ENQ", W_ENQ, {{W_EOT}, RUN_NOREPLY, ST_POLL, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_with_retries(3);
        start(ST_POLL);
        lk().retry_count = 2;  // NAKs for damaged replies before this one
        line->arrive_after(5, c.reply);
        peer->attach();
        run_exchange(dl());
        expect_outcome(*peer, c.expected);
        EXPECT_EQ(line->rts(), c.expected.status == RUN_OK);
        EXPECT_EQ(lk().retry_count, 0) << "a reply or a refusal ends the retries";
    }
}

// ---- Repeated frames -------------------------------------------------------------

// A data block arrives and is acknowledged; the ACK is lost.
class RepeatedBlock : public LinkState {
protected:
    void first_block_accepted() {
        open_with_retries(3);
        dl().transfer.rcv_desc.files_expected = 1;
        dl().transfer.rcv_desc.files_done = 1;
        start(ST_RCV_DATA);
        line->arrive_after(5, wire_frame({SEQ + 1, 0x25, MARK_NEXT, 'a'}));
        peer->attach();
        run_exchange(dl());
        ASSERT_EQ(lk().run_status, RUN_OK);
        ASSERT_EQ(lk().seq_no, SEQ + 1);
        line->advance(1);  // the station sees the host's ACK end
        // The next run, as the file receive starts it.
        lk().run_status = RUN_BUSY;
        lk().retry_count = 0;
        lk().repeat_pending = 0;
    }
};

TEST_F(RepeatedBlock, AfterTheStationsEnqItIsAcknowledgedAgainAndNotDelivered) {
    first_block_accepted();
    line->arrive_after(5, W_ENQ);
    peer->answer(wire_frame({SEQ + 1, 0x25, MARK_NEXT, 'a'}));  // after our repeated ACK
    peer->answer(wire_frame({SEQ + 2, 0x25, MARK_NEXT, 'b'}));  // after the ACK of the repetition
    run_exchange(dl());
    expect_outcome(*peer, {{W_ACK, W_ACK, W_ACK, W_ACK}, RUN_OK, ST_RCV_DATA, 0});
    EXPECT_EQ(lk().rx_frame.data[0], SEQ + 2) << "the run ended with the next block, not the repeated one";
    EXPECT_EQ(lk().rx_frame.data[3], 'b');
    EXPECT_EQ(lk().seq_no, SEQ + 2);
    EXPECT_EQ(lk().repeat_pending, 0);
}

TEST_F(RepeatedBlock, WithoutTheEnqItIsAProtocolError) {
    first_block_accepted();
    line->arrive_after(5, wire_frame({SEQ + 1, 0x25, MARK_NEXT, 'a'}));
    run_exchange(dl());
    expect_outcome(*peer, {{W_ACK, W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO});
}

TEST_F(LinkState, StationEnqIsAnsweredPerState) {
    const struct {
        uint8_t state;
        outcome expected;
        uint8_t repeat;   // lk().repeat_pending at the end of the run
        uint8_t retries;  // lk().retry_count at the end, 2 before the ENQ
    } cases[] = {
        // Nothing acknowledged yet: NAK; then the station's EOT ends the run.
        {ST_RCV_REQ, {{W_NAK}, RUN_ENDED, ST_IDLE, ERR_PEEREOT}, 255, 0},
        // Otherwise the last control character goes out again.
        {ST_RCV_DATA, {{W_ACK}, RUN_ENDED, ST_IDLE, ERR_PEEREOT}, 255, 0},
        {ST_RCV_NEXT, {{W_ACK}, RUN_ENDED, ST_IDLE, ERR_PEEREOT}, 255, 0},
        {ST_RCV_END, {{W_ACK}, RUN_OK, ST_IDLE, 0}, 255, 0},
        // Not expected in the send states and the disconnect.
        {ST_SND_DATA, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}, 0, 0},
        {ST_DISC, {{}, RUN_FAILED, ST_IDLE, ERR_PROTO}, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(state_name(c.state));
        open_with_retries(3);
        lk().last_ctl_char = ACK;
        peer->answer(W_EOT);
        start(c.state);
        lk().retry_count = 2;
        stage(stim::enq, c.state);
        peer->attach();
        run_exchange(dl());
        expect_outcome(*peer, c.expected);
        EXPECT_EQ(lk().repeat_pending, c.repeat);
        EXPECT_EQ(lk().retry_count, c.retries);
    }
}

// ---- Disconnect ------------------------------------------------------------------

TEST_F(LinkState, DisconnectRow) {
    const outcome refused{{}, RUN_FAILED, ST_IDLE, ERR_PROTO};
    const struct {
        stim event;
        outcome expected;
    } cases[] = {
        {stim::known_frame, refused},
        {stim::bad_seq, refused},
        {stim::bad_bcc, refused},
        {stim::enq, refused},
        {stim::other_type, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
        {stim::ack, {{}, RUN_OK, ST_IDLE, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.event));
        open_with_retries(3);
        run(ST_DISC, c.event);
        expect_outcome(*peer, c.expected);
    }
}

// After a timeout or a line error the host asks with DLE ENQ; the ACK that
// answers it makes the last frame go out again, the next ACK ends the run.
TEST_F(LinkState, EnqAfterTimeoutOrLineErrorThenRepeatOnAck) {
    const struct {
        uint8_t state;
        stim event;
    } cases[] = {
        {ST_DISC, stim::none},      {ST_DISC, stim::line_error}, {ST_SND_REQ, stim::none},
        {ST_SND_HEAD, stim::line_error}, {ST_SND_DATA, stim::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << state_name(c.state) << " event " << int(c.event));
        open_with_retries(3);
        peer->answer(W_ACK);  // to the ENQ
        peer->answer(W_EOT);  // to the repeated frame
        run(c.state, c.event);
        expect_outcome(*peer, {{W_ENQ, resent()}, RUN_ENDED, ST_IDLE, ERR_PEEREOT});
        EXPECT_EQ(lk().retry_count, 0) << "the repetition resets the count";
        EXPECT_EQ(lk().repeat_pending, 0);
    }
}

// A station that acknowledges every DLE ENQ but never the frame itself gets
// the frame again at most retry_limit + 1 times; the next acknowledged ENQ
// ends the exchange as unanswered.
TEST_F(LinkState, RepeatsAfterEnqAreBoundedWithoutProgress) {
    for (const uint8_t state : {ST_SND_REQ, ST_SND_HEAD, ST_SND_DATA, ST_DISC}) {
        for (const int32_t limit : {1, 3}) {  // with 0 no ENQ goes out at all
            SCOPED_TRACE(testing::Message() << state_name(state) << " limit " << limit);
            open_with_retries(limit);
            for (int i = 0; i < 20; ++i) {
                peer->answer(W_ACK);  // to the ENQ
                peer->stay_silent();  // to the repeated frame
            }
            run(state, stim::none);
            tx_list expected;
            for (int i = 0; i <= limit; ++i) {
                expected.push_back(W_ENQ);
                expected.push_back(resent());
            }
            expected.push_back(W_ENQ);
            expected.push_back(W_EOT);
            expect_outcome(*peer, {expected, RUN_NOREPLY, ST_IDLE, ERR_NORESP});
        }
    }
}

// The station's DLE ENQ is answered again at most retry_limit + 1 times in a
// row; the next one is a protocol error.
TEST_F(LinkState, StationEnqsAreBoundedWithoutProgress) {
    for (const uint8_t state : {ST_RCV_REQ, ST_RCV_DATA, ST_RCV_NEXT, ST_RCV_END}) {
        SCOPED_TRACE(state_name(state));
        open_with_retries(2);
        lk().last_ctl_char = ACK;
        for (int i = 0; i < 20; ++i) peer->answer(W_ENQ);
        run(state, stim::enq);
        const bytes answer = state == ST_RCV_REQ ? W_NAK : W_ACK;
        expect_outcome(*peer, {{answer, answer, answer, W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO});
    }
}

// A frame thrown away (DLE x inside it, or longer than a frame may be)
// re-arms the wait but is no progress: one before every deadline ends the
// exchange after retry_limit + 1 of them, as spent retries on a line error
// end it in that state.
TEST_F(LinkState, BrokenFramesAreRepeatsWithoutProgress) {
    bytes long_frame = {DLE, STX, SEQ + 1, 0x25};
    long_frame.resize(4 + FRAME_MAX + 10, 0x41);
    struct broken_case {
        uint8_t state;
        outcome expected;
    };
    const broken_case cases[] = {
        {ST_POLL, {{}, RUN_NOREPLY, ST_IDLE, 0}},
        {ST_RCV_DATA, {{W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO}},
        {ST_SND_DATA, {{W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO}},
        {ST_DISC, {{W_EOT}, RUN_FAILED, ST_IDLE, ERR_PROTO}},
    };
    for (const bytes &broken : {bytes{DLE, STX, SEQ + 1, 0x25, 'A', DLE, 'x'}, long_frame}) {
        for (const broken_case &c : cases) {
            SCOPED_TRACE(testing::Message() << state_name(c.state) << (broken.size() > 100 ? ", long" : ", cut"));
            open_with_retries(1);
            const port_record &port = dl().port.record;
            const uint32_t wait = c.state == ST_POLL ? port.poll_timeout_ms : port.reply_timeout_ms;
            const uint32_t every = wait * 8 / 10;
            const uint32_t t0 = line->now();
            for (uint32_t i = 1; i <= 10; ++i) line->arrive(t0 + i * every, broken);
            run(c.state, stim::none);
            expect_outcome(*peer, c.expected);
            // Two are taken as repeats, the third ends it: before the fourth.
            EXPECT_LT(line->now() - t0, 4 * every);
        }
    }
}

// Progress clears the count: a frame acknowledged after a repeat lets the
// next frame have its own repeats.
TEST_F(LinkState, AnAcknowledgedFrameStartsTheRepeatsAgain) {
    open_with_retries(1);  // two repeats in a row
    dl().transfer.snd_desc.marker = MARK_NEXT;
    const bytes header{SEQ, 0x24, 'H'};
    prime_last_sent(header);  // the header went out last
    start_run(dl(), ST_SND_HEAD);
    lk().seq_no = SEQ;
    for (const bytes &answer : {W_ACK, bytes{}, W_ACK, W_ACK,  // the header twice again, then its ACK
                                bytes{}, W_ACK, bytes{}, W_ACK, W_EOT})  // the first block twice again
        answer.empty() ? peer->stay_silent() : peer->answer(answer);
    peer->attach();
    run_exchange(dl());
    ASSERT_EQ(lk().run_status, RUN_OK) << "a middle block ends the run";
    ASSERT_EQ(lk().link_state, ST_SND_DATA);
    // The next run, as the send loop continues it.
    lk().run_status = RUN_BUSY;
    run_exchange(dl());
    const tx_list sent = peer->transmissions();
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[1], wire_frame(header));
    EXPECT_EQ(sent[3], wire_frame(header));
    EXPECT_EQ(sent[4], sent[6]) << "the block went out again";
    EXPECT_EQ(sent[4], sent[8]) << "and once more: its own two repeats";
    EXPECT_EQ(int(lk().run_status), int(RUN_ENDED));
    EXPECT_EQ(dl().control.error_word, ERR_PEEREOT);
}

TEST_F(LinkState, DisconnectAcknowledgedAfterRepeat) {
    open_with_retries(3);
    peer->answer(W_ACK);
    peer->answer(W_ACK);
    run(ST_DISC, stim::none);
    expect_outcome(*peer, {{W_ENQ, resent()}, RUN_OK, ST_IDLE, 0});
}

// ---- Receive transfer: data blocks -------------------------------------------------

TEST_F(LinkState, DataBlockByMarkerAndFileCount) {
    const struct {
        const char *name;
        bytes block;
        int32_t done, expected;
        uint32_t preset_errors;
        outcome result;
    } cases[] = {
        {"middle block", {SEQ + 1, 0x25, MARK_NEXT, 'x'}, 1, 2, 0, {{W_ACK}, RUN_OK, ST_RCV_DATA, 0}},
        {"unknown marker as a middle block", {SEQ + 1, 0x25, 0x42, 'x'}, 1, 1, 0, {{W_ACK}, RUN_OK, ST_RCV_DATA, 0}},
        // Every file's last block is answered by the receive, once the file is stored.
        {"last block, more files", {SEQ + 1, 0x25, MARK_LAST}, 1, 2, 0, {{}, RUN_OK, ST_RCV_NEXT, 0}},
        {"abort, more files", {SEQ + 1, 0x25, MARK_ABORT, 'x'}, 1, 3, 0, {{W_ACK}, RUN_OK, ST_RCV_NEXT, 0}},
        {"last block of the transfer", {SEQ + 1, 0x25, MARK_LAST, 'x'}, 2, 2, 0, {{}, RUN_OK, ST_RCV_END, 0}},
        {"abort on the last file", {SEQ + 1, 0x25, MARK_ABORT}, 2, 2, 0, {{}, RUN_OK, ST_RCV_END, 0}},
        {"local file error", {SEQ + 1, 0x25, MARK_NEXT, 'x'}, 1, 2, ERR_FOPEN, {{W_EOT}, RUN_FAILED, ST_IDLE, ERR_FOPEN}},
        {"write error", {SEQ + 1, 0x25, MARK_ABORT}, 1, 2, ERR_FOPEN | ERR_FREAD,
         {{W_EOT}, RUN_FAILED, ST_IDLE, ERR_FOPEN | ERR_FREAD}},
        {"write error, last block: the receive answers", {SEQ + 1, 0x25, MARK_LAST}, 1, 2, ERR_FOPEN | ERR_FREAD,
         {{}, RUN_OK, ST_RCV_NEXT, ERR_FOPEN | ERR_FREAD}},
        {"no marker", {SEQ + 1, 0x25}, 1, 2, 0, {{W_EOT}, RUN_ENDED, ST_IDLE, ERR_PROTO}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_with_retries(3);
        dl().transfer.rcv_desc.files_done = c.done;
        dl().transfer.rcv_desc.files_expected = c.expected;
        dl().transfer.rcv_desc.last_marker = 0x77;
        start(ST_RCV_DATA);
        lk().repeat_pending = 255;
        dl().control.error_word = c.preset_errors;
        line->arrive_after(5, wire_frame(c.block));
        peer->attach();
        run_exchange(dl());
        expect_outcome(*peer, c.result);
        EXPECT_EQ(lk().repeat_pending, 0);
        if (c.block.size() >= 3) {
            EXPECT_EQ(dl().transfer.rcv_desc.last_marker, c.block[2]);
        }
    }
}

// ---- Send transfer --------------------------------------------------------------

class SendPipeline : public LinkState {
protected:
    void SetUp() override {
        LinkState::SetUp();
        prepare();
    }
    // A fresh case: port open, a 4-byte block of the only file prepared.
    void prepare() {
        open_with_retries(3);
        std::memcpy(dl().transfer.file_buffer, "ABCD", 4);
        dl().transfer.snd_desc.block_length = 4;
        dl().transfer.snd_desc.block_data = dl().transfer.file_buffer;
        dl().transfer.snd_desc.file_count = 1;
        dl().transfer.snd_desc.files_sent = 1;
    }
    static bytes block(uint8_t seq, uint8_t marker) {
        if (marker == MARK_ABORT) return wire_frame({seq, 0x25, marker});
        return wire_frame({seq, 0x25, marker, 'A', 'B', 'C', 'D'});
    }
};

TEST_F(SendPipeline, RequestAckedSendsTheFileHeader) {
    start(ST_SND_REQ);
    dl().transfer.snd_desc.header_name = "PROG    MOT";
    dl().transfer.snd_desc.file_length = 1234;
    line->arrive_after(5, W_ACK);
    peer->answer(W_EOT);
    peer->attach();
    run_exchange(dl());
    const bytes header{SEQ + 1, 0x24, 'P', 'R', 'O', 'G', ' ', ' ', ' ', ' ', 'M', 'O', 'T', 0x00, 0x00, 0x04, 0xD2};
    expect_outcome(*peer, {{wire_frame(header)}, RUN_ENDED, ST_IDLE, ERR_PEEREOT});
}

// The header's ACK sends the first block; the run ends at once unless the
// block is the file's last, whose ACK is awaited in the same run. A later
// block of the file is sent on the ACK of the one before; MARK_ABORT there
// waits for its ACK as MARK_LAST does.
TEST_F(SendPipeline, FirstAndLaterBlocksByMarker) {
    const struct {
        const char *name;
        uint8_t state;  // ST_SND_HEAD: first block; ST_SND_DATA: a later one
        uint8_t marker;
        bool waits;
        uint8_t retries;  // lk().retry_count at the end, 2 before: a block's ACK clears it, the header's not
    } cases[] = {
        {"first block, next", ST_SND_HEAD, MARK_NEXT, false, 2},
        {"first block, last", ST_SND_HEAD, MARK_LAST, true, 2},
        {"first block, abort", ST_SND_HEAD, MARK_ABORT, false, 2},
        {"later block, next", ST_SND_DATA, MARK_NEXT, false, 0},
        {"later block, last", ST_SND_DATA, MARK_LAST, true, 0},
        {"later block, abort", ST_SND_DATA, MARK_ABORT, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        start(c.state);  // the last frame sent: a block marked MARK_NEXT
        lk().retry_count = 2;
        dl().transfer.snd_desc.marker = c.marker;
        line->arrive_after(5, W_ACK);
        peer->answer(W_ACK);
        peer->attach();
        run_exchange(dl());
        if (c.waits) {
            expect_outcome(*peer, {{block(SEQ + 1, c.marker), W_EOT}, RUN_OK, ST_IDLE, 0});
        } else {
            expect_outcome(*peer, {{block(SEQ + 1, c.marker)}, RUN_OK, ST_SND_DATA, 0});
            EXPECT_EQ(peer->replies_left(), 1u) << "the block's ACK is left for the next run";
        }
        EXPECT_EQ(lk().retry_count, c.retries);
    }
}

TEST_F(SendPipeline, LastBlockOfAFileThatIsNotTheLastRestsInHeaderState) {
    dl().transfer.snd_desc.file_count = 2;
    start(ST_SND_HEAD);
    dl().transfer.snd_desc.marker = MARK_LAST;
    line->arrive_after(5, W_ACK);
    peer->answer(W_ACK);
    peer->attach();
    run_exchange(dl());
    expect_outcome(*peer, {{block(SEQ + 1, MARK_LAST)}, RUN_OK, ST_SND_HEAD, 0});
}

TEST_F(SendPipeline, AckWhileAnUnknownMarkerWasSentLastIsIgnored) {
    start(ST_SND_DATA);
    prime_last_sent({SEQ, 0x25, 0x42, 'z'});
    line->arrive_after(5, W_ACK);
    peer->answer(W_EOT);
    peer->attach();
    run_exchange(dl());  // nothing sent on that ACK; the deadline then passes
    expect_outcome(*peer, {{W_ENQ}, RUN_ENDED, ST_IDLE, ERR_PEEREOT});
}

// ---- Failed sends and states outside the table ----------------------------------

TEST_F(LinkState, AnswerThatCannotBeSentFailsTheRun) {
    const struct {
        uint8_t state;
        bytes event;
    } cases[] = {
        {ST_POLL, wire_frame({0, 0x21, 0x00})},
        {ST_POLL, W_ACK},
        {ST_RCV_REQ, wire_frame({SEQ + 1, 0x24, 'A'})},
        {ST_RCV_DATA, wire_frame({SEQ + 1, 0x25, MARK_NEXT})},
        {ST_RCV_DATA, W_ENQ},
        {ST_RCV_REQ, wire_frame_bad_bcc({SEQ + 1, 0x24})},
        {ST_SND_DATA, W_NAK},
        {ST_SND_HEAD, W_ACK},
        {ST_DISC, W_NAK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(state_name(c.state));
        open_with_retries(3);
        start(c.state);
        dl().transfer.snd_desc.marker = MARK_LAST;
        const uint32_t t = line->now() + 5;
        line->arrive(t, c.event);
        peer->at(t + 1, [](vline::line &) { tvk_close(); });  // while RTS is raised for the answer
        peer->attach();
        run_exchange(dl());
        expect_outcome(*peer, {{}, RUN_FAILED, ST_IDLE, 0});
    }
}

TEST_F(LinkState, StateOrEventOutsideTheTableFailsAtOnce) {
    open_with_retries(3);
    for (uint8_t s : {uint8_t{12}, uint8_t{200}, uint8_t{ST_IDLE}}) {
        SCOPED_TRACE(int(s));
        lk().link_state = s;
        lk().run_status = RUN_BUSY;
        const uint32_t t0 = line->now();
        run_exchange(dl());
        EXPECT_EQ(lk().run_status, RUN_FAILED);
        EXPECT_EQ(lk().link_state, ST_IDLE);
        EXPECT_EQ(line->now(), t0) << "nothing awaited";
        EXPECT_TRUE(line->sent().empty());
        EXPECT_EQ(dl().control.error_word, ERR_PROTO) << "the failure tells its cause";
        dl().control.error_word = 0;
    }
    for (uint8_t ev : {uint8_t{EV_COUNT}, uint8_t{EV_NONE}}) {
        lk().link_state = ST_RCV_DATA;
        lk().run_status = RUN_BUSY;
        dispatch_event(dl(), ev);
        EXPECT_EQ(lk().run_status, RUN_FAILED);
        EXPECT_EQ(lk().link_state, ST_IDLE);
        EXPECT_EQ(dl().control.error_word, ERR_PROTO);
        dl().control.error_word = 0;
    }
    EXPECT_TRUE(line->sent().empty());
}

}  // namespace
}  // namespace tvk::test
