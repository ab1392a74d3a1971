// The emulator's envelope, sequence numbering and unit decoder.
#include <gtest/gtest.h>

#include "emulator/line_emulator.h"
#include "emulator/wire.h"

namespace {

using namespace tvk::emu;

// The last byte is the XOR of all bytes before it, including both copies of a doubled 0x10. In the
// second case the 0x10 pairs cancel, leaving 0x21 ^ 0x25 ^ 0x02 ^ 0x03 = 0x05.
TEST(Wire, EnvelopeOfKnownMessages) {
    EXPECT_EQ(frame_bytes({0x20, 0x21}), (bytes{0x10, 0x02, 0x20, 0x21, 0x10, 0x03, 0x00}));
    EXPECT_EQ(frame_bytes({0x21, 0x25, 0x10, 0x00}),
              (bytes{0x10, 0x02, 0x21, 0x25, 0x10, 0x10, 0x00, 0x10, 0x03, 0x05}));
    EXPECT_EQ(frame_bytes({0x20, 0xF2, '*', '*', '*', '*', '*', '*', 0, 0}).back(), 0xD3);
}

// The wrap goes from 255 to 32, skipping 0 to 31. A start value of 0 is simply incremented to 1,
// not lifted into the range.
TEST(Wire, SequenceRunsFrom32To255AndBack) {
    EXPECT_EQ(next_seq(255), 32);
    EXPECT_EQ(next_seq(254), 255);
    EXPECT_EQ(next_seq(32), 33);
    EXPECT_EQ(next_seq(0), 1);
}

// The field is eight name characters and three of extension, padded with spaces and without the
// dot. Reading back stops each part at its first space, so "A B" gives A, and a blank extension
// gives no dot.
TEST(Wire, NameFieldBothWays) {
    EXPECT_EQ(name_field_of("ABC.TXT"), "ABC     TXT");
    EXPECT_EQ(name_field_of("README"), "README     ");
    EXPECT_EQ(name_from_field("ABC     TXT"), "ABC.TXT");
    EXPECT_EQ(name_from_field("README     "), "README");
    EXPECT_EQ(name_from_field("A B     C  "), "A.C");
    EXPECT_EQ(name_from_field("NAMEFILEEXT"), "NAMEFILE.EXT");
}

// Feeds everything at once and never flushes, so callers see just the units that the bytes
// themselves complete. Each call has a new decoder, so nothing carries over.
std::vector<unit> decode(const bytes &b, uint32_t gap = 1000) {
    unit_decoder d(gap);
    std::vector<unit> out;
    d.feed(1, b, out);
    return out;
}

TEST(Decoder, CutsTheLineIntoUnits) {
    bytes line = {'P', 'S', 'T', '0', '1', 0, 0, 0x10, 0x05};
    // The message holds two 0x10 bytes, which travel as four; message must return two while raw
    // keeps the wire form.
    bytes f = frame_bytes({33, 0x25, 0x10, 0x10, 7});
    line.insert(line.end(), f.begin(), f.end());
    line.insert(line.end(), {0x10, 0x06, 0x10, 0x04, 0x10, 0x05});
    auto u = decode(line);
    ASSERT_EQ(u.size(), 5u);
    EXPECT_EQ(u[0].kind, unit_kind::poll);
    EXPECT_EQ(id_text(u[0].poll_id().data()), "ST01");
    EXPECT_EQ(u[1].kind, unit_kind::frame);
    EXPECT_TRUE(u[1].bcc_ok);
    EXPECT_EQ(u[1].message, (bytes{33, 0x25, 0x10, 0x10, 7}));
    EXPECT_EQ(u[1].raw, f);
    EXPECT_EQ(u[2].control, ACK);
    EXPECT_EQ(u[3].control, EOT);
    EXPECT_EQ(u[4].kind, unit_kind::control);  // ENQ without a poll before it
    EXPECT_EQ(u[4].control, ENQ);
}

TEST(Decoder, BrokenFramesBecomeNoise) {
    bytes bad = frame_bytes({32, 0x21});
    // A wrong check byte does not discard the frame: one unit still comes out, with bcc_ok false.
    bad.back() ^= 1;
    auto u = decode(bad);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_FALSE(u[0].bcc_ok);

    // DLE STX inside a frame: the broken one is dropped, the new one read.
    bytes restart = {0x10, 0x02, 1, 2, 0x10};
    bytes good = frame_bytes({33, 0x24});
    // restart already ends in 0x10, so the first byte of good is skipped. Copying it too would
    // make 0x10 0x10, a doubled data byte, and the STX after it would no longer start a frame.
    restart.insert(restart.end(), good.begin() + 1, good.end());
    u = decode(restart);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].kind, unit_kind::noise);
    EXPECT_EQ(u[1].kind, unit_kind::frame);
    EXPECT_EQ(u[1].message, (bytes{33, 0x24}));

    // An unknown DLE sequence is noise; the frame after it is read.
    bytes odd = {0x10, 0x07};
    odd.insert(odd.end(), good.begin(), good.end());
    u = decode(odd);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].kind, unit_kind::noise);
    EXPECT_TRUE(u[1].bcc_ok);

    // Longer than 4200 message bytes: dropped.
    u = decode(frame_bytes(bytes(4201, 1)));
    // Without this check the loop below would pass on an empty list. The number of noise units is
    // left open.
    ASSERT_FALSE(u.empty());
    for (const unit &x : u) EXPECT_EQ(x.kind, unit_kind::noise);
    // The limit is inclusive: 4200 bytes still make a frame.
    u = decode(frame_bytes(bytes(4200, 1)));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_TRUE(u[0].bcc_ok);
}

TEST(Decoder, PauseInsideAFrameDropsIt) {
    unit_decoder d(500);
    std::vector<unit> out;
    bytes f = frame_bytes({32, 0x21, 1, 2});
    d.feed(100, bytes(f.begin(), f.begin() + 4), out);
    // 601 - 100 = 501 exceeds the gap of 500, so the first half is given up. The leftover bytes
    // may come out as other units, but not as a frame.
    d.feed(601, bytes(f.begin() + 4, f.end()), out);
    for (const unit &u : out) EXPECT_NE(u.kind, unit_kind::frame);
    out.clear();
    d.feed(700, bytes(f.begin(), f.begin() + 4), out);
    // 1200 - 700 is exactly 500, which still counts as the same frame. The decoder is the one used
    // above, so remains of the first attempt may come out ahead of it; hence the checks on
    // out.back().
    d.feed(1200, bytes(f.begin() + 4, f.end()), out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().kind, unit_kind::frame);
    EXPECT_TRUE(out.back().bcc_ok);
}

}  // namespace
