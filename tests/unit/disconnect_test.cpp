// Disconnect of one station or of all stations, on the virtual line with a
// scripted station as the peer.
#include <gtest/gtest.h>

#include <string>

#include "control/control.h"
#include "emulator/line_emulator.h"
#include "emulator/virtual_line_peer.h"
#include "link/link.h"
#include "station/station.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

constexpr uint8_t MSG_DISCONNECT = 0xF2;

class disconnect_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
        station.attach();
        tx_before = line.purges_tx();
        rx_before = line.purges_rx();
    }
    void TearDown() override {
        line.set_peer(nullptr);
        open_vline_test::TearDown();
    }
    // Answers every disconnect frame with these line bytes.
    void answer_disconnect(emu::bytes answer) {
        station.on_unit = [answer](const emu::unit &u, vline::line &) {
            if (u.kind == emu::unit_kind::frame && u.type() == MSG_DISCONNECT) return answer;
            return emu::bytes{};
        };
    }
    int purges_tx() const { return line.purges_tx() - tx_before; }
    int purges_rx() const { return line.purges_rx() - rx_before; }

    scripted_station station{line};
    int tx_before = 0, rx_before = 0;
};

TEST_F(disconnect_test, AllStationsGetEotThenTheBroadcastFrameUnanswered) {
    lk().seq_no = 140;  // whatever came before, the frame carries 32
    const uint32_t start = line.now();
    EXPECT_EQ(tvk_disconnect(1, nullptr), 0);
    const emu::bytes expected = {0x10, 0x04, 0x10, 0x02, 0x20, 0xF2, 0x2A, 0x2A, 0x2A, 0x2A,
                                 0x2A, 0x2A, 0x00, 0x00, 0x10, 0x03, 0xD3};
    EXPECT_EQ(line.sent_bytes(), expected);
    for (const auto &s : line.sent()) EXPECT_TRUE(s.rts);
    EXPECT_FALSE(line.rts());
    // No wait for an answer: two turn-arounds (30 ms up, 20 ms down) and no more.
    EXPECT_EQ(line.now() - start, 100u);
    EXPECT_EQ(purges_tx(), 1);
    EXPECT_EQ(purges_rx(), 2);  // before the first message, and after the call
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// An answer left over from an earlier call (here a station's EOT that came
// after its call had ended) is discarded before the frame goes out, not
// taken for this call's answer.
TEST_F(disconnect_test, AnswerLeftOverFromAnEarlierCallIsDiscarded) {
    answer_disconnect(emu::control_bytes(ACK));
    line.arrive(line.now(), emu::control_bytes(EOT));
    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    EXPECT_EQ(tvk_disconnect(0, &target), 0);
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_EQ(line.sent_bytes().size(), 15u) << "the frame alone, as without the left-over";
}

TEST_F(disconnect_test, BroadcastAnswersAreDiscardedByThePurge) {
    // A station that answers the broadcast: its answer must not be read as the
    // reply to the next poll.
    answer_disconnect(emu::frame_bytes(short_reply(1, 1)));
    station.answer_delay_ms = 0;
    EXPECT_EQ(tvk_disconnect(1, nullptr), 0);
    EXPECT_EQ(line.input_waiting(), 0u);
}

TEST_F(disconnect_test, OneStationAcknowledgesTheFrame) {
    // A prior exchange moved the sequence on; the disconnect starts afresh.
    ASSERT_EQ(tvk_idtbladd("ST1"), 0);
    station.answer_poll("ST1", short_reply(1, 1));
    int32_t pos = 1;
    ASSERT_EQ(tvk_polling(&pos, 1), 1);
    lk().seq_no = 200;
    answer_disconnect(emu::control_bytes(ACK));
    station.clear_units();
    line.clear_sent();
    tx_before = line.purges_tx();
    rx_before = line.purges_rx();

    // Six raw bytes: a 0x10 is doubled on the wire, bytes after a NUL still go.
    const tvk_discprm target = {{'A', 0x10, 'B', 0x00, 'C', 0x00}};
    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_disconnect(0, &target), 0);
    EXPECT_EQ(tvk_geterrinf(), 0);
    // BCC: the doubled 0x10 cancels out of the XOR.
    const emu::bytes wire = {0x10, 0x02, 0x20, 0xF2, 'A', 0x10, 0x10, 'B', 0x00,
                             'C',  0x00, 0x00, 0x00, 0x10, 0x03, 0x93};
    EXPECT_EQ(line.sent_bytes(), wire);
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_EQ(lk().run_status, RUN_OK);
    EXPECT_EQ(purges_tx(), 1);
    EXPECT_EQ(purges_rx(), 2);  // before the first message, and after the call
}

TEST_F(disconnect_test, StationThatNeverAnswersIsAskedTwiceThenGivenUp) {
    ASSERT_EQ(tvk_close(), 0);
    tvk_comprm s = default_settings();
    s.retry_limit = 2;
    ASSERT_EQ(open_port(s), 0);
    line.clear_sent();
    const tvk_discprm target = {{'S', 'T', '9', 0, 0, 0}};
    EXPECT_EQ(tvk_disconnect(0, &target), TVK_FAILED);
    EXPECT_TRUE(tvk_geterrinf() & TVK_ERR_NORESP);
    EXPECT_EQ(lk().link_state, ST_IDLE);

    std::vector<emu::unit> units;
    emu::unit_decoder dec;
    for (const auto &b : line.sent()) dec.feed(b.at_ms, &b.value, 1, units);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].kind, emu::unit_kind::frame);
    EXPECT_EQ(units[0].type(), MSG_DISCONNECT);
    EXPECT_EQ(units[0].seq(), 0x20);
    const uint8_t follow[] = {ENQ, ENQ, EOT};
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].kind, emu::unit_kind::control);
        EXPECT_EQ(units[i].control, follow[i - 1]);
        // Each answer is sent after a whole reply timeout (twice the 1000 ms
        // setting): 20 ms down after the last send, the 2000 ms wait, 30 ms
        // up before the DLE of the next sequence, whose second byte follows.
        const uint32_t dle_at = line.sent()[line.sent().size() - 2 * (4 - i)].at_ms;
        EXPECT_EQ(dle_at - units[i - 1].at_ms, 20u + 2000u + 30u);
    }
}

TEST_F(disconnect_test, StationAnswersOtherThanAckFail) {
    struct {
        const char *name;
        emu::bytes answer;
        uint32_t error_bits;
    } const cases[] = {
        {"station's EOT", emu::control_bytes(EOT), ERR_PEEREOT},
        {"a frame of a known type", emu::frame_bytes({0x21, 0x22, 1, 1}), ERR_PROTO},
        {"station's ENQ", emu::control_bytes(ENQ), ERR_PROTO},
    };
    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        answer_disconnect(c.answer);
        EXPECT_EQ(tvk_disconnect(0, &target), TVK_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), c.error_bits);
        EXPECT_EQ(lk().link_state, ST_IDLE);
    }
    EXPECT_EQ(purges_rx(), 6);  // per call: before the first message, and after it
}

TEST_F(disconnect_test, LinkLeftInThePollStateRefusesWithoutSending) {
    // A station that answers its poll with a control sequence leaves the
    // link in the poll state.
    ASSERT_EQ(tvk_idtbladd("ST1"), 0);
    station.on_unit = [](const emu::unit &u, vline::line &) {
        return u.kind == emu::unit_kind::poll ? emu::control_bytes(ACK) : emu::bytes{};
    };
    int32_t pos = 1;
    ASSERT_EQ(tvk_polling(&pos, 1), 0);
    ASSERT_EQ(lk().link_state, ST_POLL);
    line.clear_sent();
    tx_before = line.purges_tx();
    rx_before = line.purges_rx();

    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(tvk_disconnect(mode, &target), TVK_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PROTO) << "a failure always tells its cause";
        EXPECT_TRUE(line.sent().empty());
        EXPECT_EQ(lk().seq_no, 255);
    }
    EXPECT_EQ(purges_tx(), 2);
    EXPECT_EQ(purges_rx(), 2);
}

TEST_F(disconnect_test, BadModeOrMissingTargetIsRefusedBeforeAnything) {
    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    struct {
        int32_t mode;
        const tvk_discprm *target;
    } const cases[] = {{2, &target}, {-1, &target}, {0, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        dl().control.error_word = ERR_NORESP;
        EXPECT_EQ(tvk_disconnect(c.mode, c.target), TVK_BAD_ARGUMENT);
        EXPECT_EQ(tvk_geterrinf(), 0);
        EXPECT_TRUE(line.sent().empty());
    }
    EXPECT_EQ(purges_tx(), 0);
    EXPECT_EQ(purges_rx(), 0);
}

TEST_F(disconnect_test, StopDuringTheWaitFailsAndStaysRaisedForTheNextPolling) {
    station.on_unit = [](const emu::unit &u, vline::line &) {
        if (u.kind == emu::unit_kind::frame && u.type() == MSG_DISCONNECT) tvk_stopreq();
        return emu::bytes{};
    };
    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    EXPECT_EQ(tvk_disconnect(0, &target), TVK_FAILED);
    ASSERT_FALSE(station.units().empty());
    EXPECT_EQ(station.units().back().kind, emu::unit_kind::control);
    EXPECT_EQ(station.units().back().control, EOT);
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_TRUE(stop_requested(dl()));

    station.on_unit = nullptr;
    ASSERT_EQ(tvk_idtbladd("ST1"), 0);
    station.answer_poll("ST1", short_reply(1, 1));
    station.clear_units();
    int32_t pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 16), TVK_STOPPED);
    EXPECT_EQ(station.polled_ids(), (std::vector<std::string>{"ST1"}));
    EXPECT_FALSE(stop_requested(dl()));
}

TEST_F(disconnect_test, WithNoPortOpenNothingIsSentOrPurged) {
    ASSERT_EQ(tvk_close(), 0);
    tx_before = line.purges_tx();
    rx_before = line.purges_rx();
    const tvk_discprm target = {{'S', 'T', '1', 0, 0, 0}};
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(tvk_disconnect(mode, &target), TVK_FAILED);
        EXPECT_EQ(lk().link_state, ST_IDLE);
        EXPECT_EQ(lk().run_status, RUN_FAILED);
    }
    EXPECT_TRUE(line.sent().empty());
    EXPECT_EQ(purges_tx(), 0);
    EXPECT_EQ(purges_rx(), 0);
}

// ---- With emulated stations on the line ----------------------------------------

class disconnect_emulator_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
        for (const char *id : {"ST1", "ST2", "ST3"}) {
            emu::station_config cfg;
            cfg.id = id;
            stations.add_station(cfg);
        }
    }
    emu::line_emulator stations;
    emu::virtual_line_peer peer{line, stations};
};

TEST_F(disconnect_emulator_test, OneStationIsDisconnectedOthersAreNot) {
    const tvk_discprm target = {{'S', 'T', '2', 0, 0, 0}};
    EXPECT_EQ(tvk_disconnect(0, &target), 0);
    EXPECT_EQ(stations.store(0).disconnects, 0);
    EXPECT_EQ(stations.store(1).disconnects, 1);
    EXPECT_EQ(stations.store(2).disconnects, 0);
}

TEST_F(disconnect_emulator_test, BroadcastReachesEveryStation) {
    EXPECT_EQ(tvk_disconnect(1, nullptr), 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(stations.store(i).broadcast_disconnects, 1) << i;
}

TEST_F(disconnect_emulator_test, RefusedOrLostAcknowledgementIsRecovered) {
    // One station per case: a station takes the same disconnect frame twice
    // in a row for a repeat.
    const struct {
        emu::fault_kind kind;
        size_t station;
        tvk_discprm target;
    } cases[] = {
        {emu::fault_kind::nak, 0, {{'S', 'T', '1', 0, 0, 0}}},     // frame sent again
        {emu::fault_kind::silent, 1, {{'S', 'T', '2', 0, 0, 0}}},  // ENQ, ACK again, frame again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(emu::fault_name(c.kind));
        emu::fault_rule rule;
        rule.kind = c.kind;
        rule.point = emu::fault_point::disconnect_ack;
        stations.config(c.station).faults = {rule};
        EXPECT_EQ(tvk_disconnect(0, &c.target), 0);
        EXPECT_EQ(tvk_geterrinf(), 0);
        EXPECT_EQ(stations.store(c.station).disconnects, 1);
        EXPECT_EQ(stations.store(c.station).faults_applied.size(), 1u);
    }
}

TEST_F(disconnect_emulator_test, StationNotOnTheLineIsGivenUp) {
    const tvk_discprm target = {{'N', 'O', 'N', 'E', 0, 0}};
    EXPECT_EQ(tvk_disconnect(0, &target), TVK_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_NORESP);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

}  // namespace
}  // namespace tvk::test
