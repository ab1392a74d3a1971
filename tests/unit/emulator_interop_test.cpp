// The library's file transfers against the station emulator on the virtual
// line, through virtual_line_peer: lost frames and lost acknowledgements are
// recovered by the ENQ rules of both sides, on time.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/virtual_line_peer.h"
#include "tests/support/xfer_fixture.h"

namespace tvk::test {
namespace {

class interop_test : public transfer_test {
protected:
    void TearDown() override {
        peer.reset();
        transfer_test::TearDown();
    }
    // The station on the line, served by the adapter (its timers wake the clock).
    void station(emu::station_config cfg) {
        add_station(std::move(cfg));
        peer = std::make_unique<emu::virtual_line_peer>(line, emu);
    }
    static tvk_rcvprm rcv(int32_t files) {
        tvk_rcvprm p{};
        std::memcpy(p.station_id, "ST0001", 6);
        p.file_count = files;
        return p;
    }
    static tvk_sndprm snd(int32_t files, int32_t total) {
        tvk_sndprm p{};
        std::memcpy(p.station_id, "ST0001", 6);
        p.file_count = files;
        p.total_bytes = total;
        return p;
    }
    static emu::fault_rule lose(emu::fault_point p, int nth) {
        emu::fault_rule r;
        r.kind = emu::fault_kind::silent;
        r.point = p;
        r.nth = nth;
        return r;
    }
    size_t station_enqs() const {
        size_t n = 0;
        for (const auto &e : trace)
            if (e.dir == emu::direction::station_to_host && e.u.kind == emu::unit_kind::control &&
                e.u.control == 0x05)
                ++n;
        return n;
    }

    std::unique_ptr<emu::virtual_line_peer> peer;
};

TEST_F(interop_test, ReceiveOfTwoFilesSurvivesALostBlock) {
    emu::station_config c;
    c.id = "ST0001";
    c.files = {{"A.BIN", pattern_bytes(5000, 1), {}}, {"B.TXT", pattern_bytes(100, 2), {}}};
    c.faults = {lose(emu::fault_point::block, 2)};
    station(c);
    tvk_rcvprm p = rcv(2);
    uint32_t t0 = line.now();
    EXPECT_EQ(tvk_filerecv(dir.c_str(), &p), 0) << dump_trace();
    EXPECT_EQ(file_bytes(dir / "A.BIN"), pattern_bytes(5000, 1));
    EXPECT_EQ(file_bytes(dir / "B.TXT"), pattern_bytes(100, 2));
    EXPECT_EQ(emu.store(0).receives_served, 1);
    EXPECT_EQ(station_enqs(), 1u);
    // One reply timeout of the station, not one of the host's long waits.
    EXPECT_LT(line.now() - t0, 1900u);
}

TEST_F(interop_test, SendOfTwoFilesSurvivesALostAcknowledgement) {
    write_file(dir / "A.BIN", pattern_bytes(3000, 3));
    write_file(dir / "B.BIN", pattern_bytes(10, 4));
    emu::station_config c;
    c.id = "ST0001";
    c.faults = {lose(emu::fault_point::block_ack, 1)};
    station(c);
    tvk_sndprm p = snd(2, 3010);
    EXPECT_EQ(tvk_filesend((dir / "*.BIN").c_str(), &p), 0) << dump_trace();
    const emu::station_store &s = emu.store(0);
    ASSERT_EQ(s.files.size(), 2u);
    for (const auto &f : s.files) {
        EXPECT_TRUE(f.whole()) << f.name;
        EXPECT_EQ(f.data, file_bytes(dir / f.name));
    }
    EXPECT_EQ(s.sends_taken, 1);
    EXPECT_EQ(s.announced_file_count, 2);
}

}  // namespace
}  // namespace tvk::test
