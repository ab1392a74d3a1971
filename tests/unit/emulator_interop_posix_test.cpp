// The library's file transfers against the station emulator on the virtual
// line, through virtual_line_peer: lost frames and lost acknowledgements are
// recovered by the ENQ rules of both sides, on time.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/virtual_line_peer.h"
#include "tests/support/xfer_fixture.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

class interop_test : public transfer_test {
protected:
    void TearDown() override {
        own_peer.reset();
        transfer_test::TearDown();
    }
    // The station on the line, served by the fixture's adapter (its timers
    // wake the clock).
    void station(emu::station_config cfg) { add_station(std::move(cfg)); }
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

    // The adapter of an emulator of the test's own, in place of the fixture's.
    std::unique_ptr<emu::virtual_line_peer> own_peer;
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

namespace tvk::test {
namespace {

// Random faults of the station, seed after seed, on a fresh line each time:
// every call ends, and a call that reports success has every file exactly as
// the other side holds it. Repeated answers are left out: an ACK carries no
// number, so a station that acknowledges twice can make the host take the
// spare ACK for the next frame's, which no rule of the line can detect.
TEST_F(interop_test, RandomFaultsNeverGiveASuccessWithWrongFiles) {
    const emu::bytes a = pattern_bytes(4500, 5), b = pattern_bytes(300, 6);
    write_file(root / "A.BIN", a);
    write_file(root / "B.BIN", b);
    int received = 0, sent = 0;
    for (uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        emu::line_emulator line_emu;
        emu::station_config c;
        c.id = "ST0001";
        c.files = {{"A.BIN", a, {}}, {"B.BIN", b, {}}};
        c.random.seed = seed;
        c.random.rate = 0.25;
        c.random.kinds = {emu::fault_kind::silent,  emu::fault_kind::eot,        emu::fault_kind::nak,
                          emu::fault_kind::corrupt, emu::fault_kind::enq,        emu::fault_kind::abort_file,
                          emu::fault_kind::drop_line};
        line_emu.add_station(c);
        own_peer = std::make_unique<emu::virtual_line_peer>(line, line_emu);

        for (const auto &e : fsys::directory_iterator(dir)) fsys::remove(e.path());
        lk().link_state = ST_IDLE;
        tvk_rcvprm rp = rcv(2);
        if (tvk_filerecv(dir.c_str(), &rp) == 0) {
            ++received;
            EXPECT_EQ(file_bytes(dir / "A.BIN"), a);
            EXPECT_EQ(file_bytes(dir / "B.BIN"), b);
        }
        line.advance(10000);
        port_purge(dl(), true, true);

        lk().link_state = ST_IDLE;
        dl().transfer.snd_desc = send_desc{};
        tvk_sndprm sp = snd(2, 4800);
        if (tvk_filesend((root / "*.BIN").c_str(), &sp) == 0) {
            ++sent;
            const auto whole = line_emu.store(0).whole_files();
            ASSERT_EQ(whole.size(), 2u);
            for (const auto *f : whole) EXPECT_EQ(f->data, file_bytes(root / f->name));
        }
        line.advance(10000);
        port_purge(dl(), true, true);
        own_peer.reset();
    }
    // The faults are rare enough that many transfers still get through.
    EXPECT_GT(received, 5);
    EXPECT_GT(sent, 5);
}

}  // namespace
}  // namespace tvk::test
