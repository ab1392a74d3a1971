// Frame transmission on the virtual line: the envelope and its block check,
// sequence numbering, the two transmit slots, control sequences, the poll
// form, a closed port, and the RTS turnaround around every send.
#include <gtest/gtest.h>

#include <vector>

#include "link/link.h"
#include "port/port.h"
#include "tests/support/link_script.h"
#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

// Loads messages into the current transmit slot, sends them through the link layer and compares
// what the virtual line recorded with the expected wire form. SetUp opens the port before it
// resets the link state, so a test starts with slot 0 current, and the slot checks count on that.
// A successful frame or poll flips the slot, which leaves the message just sent in the other one
// for a re-send. Control sequences use no slot and are repeated from last_ctl_char.
class LinkTx : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_link_state();
    }
};

struct envelope_case {
    const char *name;
    bytes message;
    bytes wire;
};

// The check is the XOR of the bytes before it on the wire. The envelope's two DLEs cancel, 0x02 ^
// 0x03 leaves 0x01, and a doubled DLE cancels itself. For the plain row: 0x20 ^ 0x21 = 0x01, and
// 0x01 ^ 0x01 = 0x00.
const envelope_case envelope_cases[] = {
    {"plain", {0x20, 0x21}, {0x10, 0x02, 0x20, 0x21, 0x10, 0x03, 0x00}},
    {"dle doubled", {0x21, 0x25, 0x10, 0x00}, {0x10, 0x02, 0x21, 0x25, 0x10, 0x10, 0x00, 0x10, 0x03, 0x05}},
    // 0x20 ^ 0x31 = 0x11, so the check comes out as 0x10: sent once.
    {"bcc equal to dle", {0x20, 0x31}, {0x10, 0x02, 0x20, 0x31, 0x10, 0x03, 0x10}},
    {"two dles in a row", {0x22, 0x25, 0x10, 0x10}, {0x10, 0x02, 0x22, 0x25, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03, 0x06}},
    {"empty message", {}, {0x10, 0x02, 0x10, 0x03, 0x01}},
};

TEST_F(LinkTx, SendFrameWrapsTheMessageInTheEnvelope) {
    for (const auto &c : envelope_cases) {
        SCOPED_TRACE(c.name);
        // A successful send flips the slot, so without this reset the second row would end at slot
        // 0 and fail the check for 1.
        reset_link_state();
        line.clear_sent();
        load_current_slot(c.message);
        ASSERT_EQ(send_frame(dl()), 0);
        EXPECT_EQ(line.sent_bytes(), c.wire);
        EXPECT_EQ(line.sent_bytes(), wire_frame(c.message));  // XOR of every byte sent
        EXPECT_EQ(lk().tx_buffers.current, 1) << "the slot just sent is kept for re-sending";
    }
}

// Every write request the port gets, seen through a backend that wraps the
// virtual line's own.
std::vector<bytes> &write_requests() {
    static std::vector<bytes> requests;
    return requests;
}
port_backend counted_backend;
port_device wrapped{};
// Copies the request before passing it on, so the bytes can still be compared after the slots are
// loaded again.
result counted_write(void *self, const uint8_t *data, uint32_t count, uint32_t *written) {
    write_requests().emplace_back(data, data + count);
    return wrapped.backend->write(self, data, count, written);
}

TEST_F(LinkTx, EachFrameControlAndPollGoesOutInOneWrite) {
    // Taken before the swap: counted_write forwards through this copy, and one taken afterwards
    // would make it call itself. Only write is replaced, so the other operations stay the virtual
    // line's.
    wrapped = current_device(dl());
    counted_backend = *wrapped.backend;
    counted_backend.write = counted_write;
    port_use_backend(dl(), &counted_backend, wrapped.self);
    write_requests().clear();

    bytes big(FRAME_MAX, 0x10);  // the longest frame, every byte doubled
    // Puts the low eight bits of the index into every third byte, so the message starts 0x00,
    // 0x10, 0x10, 0x03, 0x10, 0x10.
    for (size_t i = 0; i < big.size(); i += 3) big[i] = static_cast<uint8_t>(i);
    load_current_slot(big);
    ASSERT_EQ(send_frame(dl()), 0);
    ASSERT_EQ(send_control(dl(), ACK), 0);
    load_current_slot({'P', 'S', 'T', '0', '0', '0', '1'});
    ASSERT_EQ(send_poll(dl()), 0);
    ASSERT_EQ(resend_frame(dl()), 0);  // the poll's slot flipped back: the poll again

    port_use_backend(dl(), wrapped.backend, wrapped.self);
    ASSERT_EQ(write_requests().size(), 4u);
    EXPECT_EQ(write_requests()[0], wire_frame(big));
    EXPECT_EQ(write_requests()[1], wire_control(ACK));
    EXPECT_EQ(write_requests()[2], (bytes{'P', 'S', 'T', '0', '0', '0', '1', DLE, ENQ}));
    // The control sequence is 2 bytes and the poll 7 + 2 = 9. The repeat enters with its own
    // recorded size, so its form is not checked here.
    EXPECT_EQ(line.sent_bytes().size(), wire_frame(big).size() + 2 + 9 + write_requests()[3].size());
}

TEST_F(LinkTx, NextSeqRunsFrom32To255AndWraps) {
    const struct {
        // Only the step from 255 is special: it goes to 32, skipping 0 to 31. A lower value is
        // counted up as it stands, 0 to 1, not lifted to 32.
        uint8_t before, after;
    } cases[] = {{255, 32}, {254, 255}, {31, 32}, {0, 1}, {32, 33}, {100, 101}};
    for (const auto &c : cases) {
        lk().seq_no = c.before;
        EXPECT_EQ(next_seq(dl()), c.after) << int(c.before);
        EXPECT_EQ(lk().seq_no, c.after);
    }
}

TEST_F(LinkTx, ResendPutsTheLastFrameOutAgainAndKeepsTheSlots) {
    const bytes a{0x20, 0x25, 0x00, 0x41};
    const bytes b{0x21, 0x25, 0xFF, 0x42};
    load_current_slot(a);  // slot 0
    ASSERT_EQ(send_frame(dl()), 0);
    ASSERT_EQ(lk().tx_buffers.current, 1);
    load_current_slot(b);  // slot 1
    ASSERT_EQ(send_frame(dl()), 0);
    ASSERT_EQ(lk().tx_buffers.current, 0);
    line.clear_sent();

    // Slot 0 is current but holds a, so the re-send has to flip to slot 1, send b and flip back.
    // Ending at 0 lets the second call below find b again.
    ASSERT_EQ(resend_frame(dl()), 0);
    EXPECT_EQ(line.sent_bytes(), wire_frame(b)) << "the frame sent last, not the one before";
    EXPECT_EQ(lk().tx_buffers.current, 0) << "slots as after the first send of b";
    ASSERT_EQ(resend_frame(dl()), 0);
    EXPECT_EQ(line.sent_bytes(), concat({wire_frame(b), wire_frame(b)}));
    EXPECT_EQ(lk().tx_buffers.current, 0);
}

TEST_F(LinkTx, ControlSequencesAndTheirRepetition) {
    ASSERT_EQ(send_control(dl(), ACK), 0);
    EXPECT_EQ(lk().last_ctl_char, ACK);
    ASSERT_EQ(resend_control(dl()), 0);
    EXPECT_EQ(line.sent_bytes(), concat({wire_control(ACK), wire_control(ACK)}));
    EXPECT_EQ(lk().tx_buffers.current, 0) << "control sequences use no slot";
}

TEST_F(LinkTx, PollGoesOutBareFollowedByDleEnq) {
    const bytes poll{'P', 'S', 0x10, 'A', 0x00, 0x00, 0x00};
    load_current_slot(poll);
    ASSERT_EQ(send_poll(dl()), 0);
    bytes expected = poll;
    expected.push_back(DLE);
    expected.push_back(ENQ);
    EXPECT_EQ(line.sent_bytes(), expected) << "no envelope, no doubling, no check";
    EXPECT_EQ(line.sent_bytes().size(), 9u);
    EXPECT_EQ(lk().tx_buffers.current, 1);
}

TEST_F(LinkTx, ClosedPortFailsEverySendWithoutTouchingTheLine) {
    load_current_slot({0x20, 0x21});
    ASSERT_EQ(tvk_close(), 0);
    // Counted after the close, so an RTS change made by closing is not held against the sends.
    const size_t rts_changes = line.rts_log().size();

    EXPECT_EQ(send_frame(dl()), IO_NOT_OPEN);
    EXPECT_EQ(lk().tx_buffers.current, 0) << "not flipped";
    EXPECT_EQ(send_poll(dl()), IO_NOT_OPEN);
    EXPECT_EQ(lk().tx_buffers.current, 0);
    // A re-send flips before it sends and flips back only on success, so the failure leaves 0
    // turned into 1.
    EXPECT_EQ(resend_frame(dl()), IO_NOT_OPEN);
    EXPECT_EQ(lk().tx_buffers.current, 1) << "a failed re-send stays flipped";

    lk().last_ctl_char = ACK;
    EXPECT_EQ(send_control(dl(), EOT), IO_NOT_OPEN);
    EXPECT_EQ(lk().last_ctl_char, EOT) << "recorded before the send";
    EXPECT_EQ(resend_control(dl()), IO_NOT_OPEN);

    EXPECT_TRUE(line.sent().empty());
    EXPECT_EQ(line.rts_log().size(), rts_changes) << "no end_transmission after a failure";
}

// RTS raised 30 ms before the first byte; dropped `after_ms` after the
// output queue has drained.
struct rts_case {
    const char *name;
    int32_t (*send)();
    // Counted from the drain. With the drain of 7 used below, RTS drops at t0 + 30 + 7 + 20 = t0 +
    // 57 for a frame and at t0 + 47 for a poll.
    uint32_t after_ms;
};

int32_t send_test_frame() { return send_frame(dl()); }
int32_t send_test_control() { return send_control(dl(), NAK); }
int32_t send_test_poll() { return send_poll(dl()); }

const rts_case rts_cases[] = {
    {"frame", send_test_frame, 20},
    {"control", send_test_control, 20},
    {"poll", send_test_poll, 10},
};

TEST_F(LinkTx, RtsIsRaisedBeforeAndDroppedAfterEverySend) {
    constexpr uint32_t drain = 7;  // the last byte leaves the driver this long after it was written
    for (const auto &c : rts_cases) {
        SCOPED_TRACE(c.name);
        reset_link_state();
        load_current_slot({'P', 'A', 'B', 'C', 0, 0, 0});
        line.clear_sent();
        line.set_drain_ms(drain);
        const size_t log_start = line.rts_log().size();
        const uint32_t t0 = line.now();

        // Raises RTS at t0 and lets the 30 ms lead pass. The send drops RTS itself, so the test
        // makes no closing call.
        begin_transmission(dl());
        ASSERT_EQ(c.send(), 0);

        ASSERT_FALSE(line.sent().empty());
        for (const auto &s : line.sent()) {
            EXPECT_TRUE(s.rts);
            EXPECT_EQ(s.at_ms, t0 + 30);
        }
        const auto &log = line.rts_log();
        ASSERT_EQ(log.size(), log_start + 2);
        EXPECT_TRUE(log[log_start].on);
        EXPECT_EQ(log[log_start].at_ms, t0);
        EXPECT_FALSE(log[log_start + 1].on);
        EXPECT_EQ(log[log_start + 1].at_ms, t0 + 30 + drain + c.after_ms);
        EXPECT_FALSE(line.rts());
    }
}

}  // namespace
}  // namespace tvk::test
