// The station emulator as the peer of the virtual line, talked to by a host
// scripted with the port primitives, and by the library's own polling.
#include <gtest/gtest.h>

#include "emulator/virtual_line_peer.h"
#include "station/station.h"
#include "tests/support/host_wire.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk::test {
namespace {

namespace hw = host_wire;
using hw::bytes;

// Each test adds its stations to `emu` first and calls attach() afterwards, then plays the host by
// hand through write() and read(), or lets the library poll.
class peer_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
    }
    void TearDown() override {
        // The peer was built on `line` and `emu`, so it goes before the base teardown runs.
        peer.reset();
        open_vline_test::TearDown();
    }
    void attach() { peer = std::make_unique<emu::virtual_line_peer>(line, emu); }

    void write(const bytes &b) {
        // A failed ASSERT returns from write() alone; the test body carries on with the failure
        // recorded.
        for (uint8_t c : b) ASSERT_EQ(test::put_byte(dl(), c), 0);
    }
    // Waits for input, then takes what is waiting; `at` gets the arrival time.
    bytes read(uint32_t max_ms, uint32_t *at = nullptr) {
        // The result of the wait is not looked at: a timeout simply shows up as an empty vector.
        port_wait_input(dl(), max_ms);
        if (at) *at = tick_ms(dl());
        bytes out;
        uint8_t c = 0;
        while (port_in_count(dl()) > 0 && port_get_byte(dl(), &c) == 0) out.push_back(c);
        return out;
    }

    emu::line_emulator emu;
    std::unique_ptr<emu::virtual_line_peer> peer;
};

TEST_F(peer_test, PollAnsweredAfterTheDelayAndNakAnsweredAgain) {
    emu::station_config a;
    a.id = "ST01";
    a.status = 4;
    a.response_delay_ms = 7;
    emu.add_station(a);
    attach();
    uint32_t t0 = tick_ms(dl());
    write(hw::poll("ST01"));
    bytes reply = hw::frame(hw::cat(hw::cat(bytes{0, 0x21}, hw::id6("ST01")), bytes{4, 0, 0, 0, 0, 0, 0, 0}));
    uint32_t at = 0;
    EXPECT_EQ(read(100, &at), reply);
    // Exact equality works because time is virtual: with t0 read before the poll is written, the
    // reply is due at t0 + 7, so writing must not move the clock.
    EXPECT_EQ(at, t0 + 7);
    write(hw::NAK);
    EXPECT_EQ(read(100), reply);
    write(hw::ACK);
    EXPECT_EQ(read(100), bytes{});
    // The repeat sent after the NAK belongs to the same poll, so the count stays at 1.
    EXPECT_EQ(emu.store(0).polls_answered, 1);
}

TEST_F(peer_test, StationTimerWakesTheVirtualClock) {
    emu::station_config a;
    a.id = "ST01";
    a.reply_timeout_ms = 300;
    a.files = {{"A.BIN", bytes(10, 0x41), {}}};
    emu.add_station(a);
    attach();
    write(hw::frame(hw::receive_request("ST01")));
    uint32_t header_at = 0;
    auto header = hw::split(read(100, &header_at));
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].message, hw::header(33, "A       BIN", 10));
    // The host keeps silent: the station's ENQ comes exactly on its timeout,
    // not at the end of the host's wait.
    uint32_t enq_at = 0;
    EXPECT_EQ(read(5000, &enq_at), hw::ENQ);
    EXPECT_EQ(enq_at, header_at + 300);
    write(hw::ACK);
    // The ACK that answers the ENQ brings the header once more under the same number, 33. The next
    // ACK moves on to block 34, whose 0xFF marks it as the last.
    EXPECT_EQ(hw::split(read(100))[0].message, hw::header(33, "A       BIN", 10));
    write(hw::ACK);
    EXPECT_EQ(hw::split(read(100))[0].message, hw::block(34, 0xFF, bytes(10, 0x41)));
    write(hw::ACK);
    EXPECT_EQ(read(100), hw::EOT);
    EXPECT_EQ(emu.store(0).receives_served, 1);
}

TEST_F(peer_test, LibraryPollingReadsTheEmulatedStations) {
    emu::station_config a, b;
    a.id = "ST1";
    a.kind = 3;
    a.file_count = 2;
    a.total_bytes = 5000;
    b.id = "ST2";
    b.form = emu::reply_form::short22;
    b.kind = 10;
    b.flag20 = true;
    emu.add_station(a);
    emu.add_station(b);
    attach();
    ASSERT_EQ(tvk_idtbladd("ST1"), 0);
    // No station has this id. It sits between the two that answer, so the result of 2 also shows
    // that a silent id does not end the round.
    ASSERT_EQ(tvk_idtbladd("NONE"), 0);
    ASSERT_EQ(tvk_idtbladd("ST2"), 0);
    int32_t pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 16), 2);
    tvk_cinf r{};
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(emu::id_text(r.station_id), "ST1");
    EXPECT_EQ(r.reply_form, 0);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.file_count, 2);
    EXPECT_EQ(r.total_bytes, 5000);
    ASSERT_EQ(tvk_getcinfnext(&r), 0);
    EXPECT_EQ(emu::id_text(r.station_id), "ST2");
    // The short22 form is reported as 255, where the default form of ST1 gave 0.
    EXPECT_EQ(r.reply_form, 255);
    EXPECT_EQ(r.kind, 10);
    EXPECT_EQ(emu.store(0).polls_answered, 1);
    EXPECT_EQ(emu.store(1).polls_answered, 1);
}

}  // namespace
}  // namespace tvk::test
