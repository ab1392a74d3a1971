// Line damage beyond single flipped bits: multi-bit errors in one byte,
// bursts over consecutive bytes, runs of lost bytes; seeded and per direction.
#include <gtest/gtest.h>

#include <bit>

#include "emulator/line_damage.h"
#include "emulator/line_emulator.h"

namespace tvk::emu {
namespace {

bytes ramp(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

direction_damage with(damage_params p, uint64_t seed = 5) {
    line_damage d;
    d.seed = seed;
    d.to_host.params = p;
    d.start();
    return d.to_host;
}

TEST(LineDamage, MultibitFlipsTwoToEightBitsOfAByteAndKeepsTheLength) {
    damage_params p;
    p.multibit_rate = 1.0;
    direction_damage d = with(p);
    const bytes in = ramp(2000);
    bytes out = in;
    EXPECT_EQ(d.apply(out), in.size());
    ASSERT_EQ(out.size(), in.size());
    int seen[9] = {};
    for (size_t i = 0; i < in.size(); ++i) {
        const int flipped = std::popcount(static_cast<unsigned>(in[i] ^ out[i]));
        ASSERT_GE(flipped, 2) << i;
        ASSERT_LE(flipped, 8) << i;
        ++seen[flipped];
    }
    for (int k = 2; k <= 8; ++k) EXPECT_GT(seen[k], 0) << k << " bits never flipped together";
}

TEST(LineDamage, BurstChangesEveryByteOfARunOfAtMostBurstMax) {
    damage_params p;
    p.burst_rate = 0.01;
    p.burst_max = 6;
    direction_damage d = with(p);
    const bytes in = ramp(20000);
    bytes out = in;
    const size_t touched = d.apply(out);
    ASSERT_EQ(out.size(), in.size());
    size_t changed = 0, run = 0, longest = 0, runs = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != out[i]) {
            ++changed;
            if (run++ == 0) ++runs;
            longest = std::max(longest, run);
        } else {
            run = 0;
        }
    }
    EXPECT_EQ(changed, touched);  // every byte of a burst really changes
    EXPECT_GT(runs, 50u);
    EXPECT_GT(longest, 1u);
    EXPECT_LE(longest, 2 * p.burst_max);  // two bursts may touch, never longer
}

TEST(LineDamage, BurstLossDropsRunsOfBytesAndKeepsTheOthersInOrder) {
    damage_params p;
    p.burst_loss_rate = 0.02;
    p.burst_max = 4;
    direction_damage d = with(p);
    const bytes in = ramp(5000);
    bytes out = in;
    const size_t lost = d.apply(out);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(out.size() + lost, in.size());
    size_t j = 0;  // out is a subsequence of in
    for (size_t i = 0; i < in.size() && j < out.size(); ++i)
        if (in[i] == out[j]) ++j;
    EXPECT_EQ(j, out.size());
}

TEST(LineDamage, SameSeedSameDamageOtherSeedOtherDamageNoneWithoutRates) {
    damage_params p;
    p.multibit_rate = 0.05;
    p.burst_rate = 0.01;
    p.burst_loss_rate = 0.01;
    bytes a = ramp(3000), b = ramp(3000), c = ramp(3000), none = ramp(3000);
    with(p, 9).apply(a);
    with(p, 9).apply(b);
    with(p, 10).apply(c);
    with(damage_params{}, 9).apply(none);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(none, ramp(3000));
}

// The line applies it per direction: damage towards the host leaves what the
// stations hear untouched, and the reverse.
TEST(LineDamage, TheLineDamagesOnlyTheDirectionItIsGiven) {
    for (bool towards_host : {true, false}) {
        line_config lc;
        damage_params p;
        p.burst_rate = 1.0;  // every byte changes
        (towards_host ? lc.damage.to_host : lc.damage.to_station).params = p;
        line_emulator line(lc);
        station_config sc;
        sc.id = "ST01";
        line.add_station(sc);
        bytes poll{'P', 'S', 'T', '0', '1', 0, 0, DLE, ENQ};
        line.feed(100, poll);
        std::vector<out_chunk> out = line.poll(200);
        if (towards_host) {
            // The poll was heard: a reply went out, every byte of it damaged.
            ASSERT_EQ(out.size(), 1u);
            bytes meant = frame_bytes(bytes{0, 0x21, 'S', 'T', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            ASSERT_EQ(out[0].data.size(), meant.size());
            for (size_t i = 0; i < meant.size(); ++i) EXPECT_NE(out[0].data[i], meant[i]) << i;
        } else {
            EXPECT_TRUE(out.empty());  // the poll never arrived as a poll
        }
    }
}

}  // namespace
}  // namespace tvk::emu
