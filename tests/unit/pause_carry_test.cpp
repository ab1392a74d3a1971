// A pause that says another pause follows is carried into that one: the
// second ends where both would have ended; a carried end that the caller's
// own work already passed is not waited for again.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/pause_carry.h"

namespace tvk::test {
namespace {

constexpr uint64_t T0 = 7'000'000;

TEST(pause_carry, APauseARequestFollowsIsWaitedForWhole) {
    pause_carry carry;
    EXPECT_EQ(carry.take(T0, 20'000, pause_then::request), 20'000u);
    EXPECT_EQ(carry.take(T0 + 20'000, 30'000, pause_then::request), 30'000u) << "nothing carried";
}

TEST(pause_carry, ALeadThenTheBlockPauseEndTogether) {
    pause_carry carry;
    EXPECT_EQ(carry.take(T0, 30'000, pause_then::pause), 0u) << "the lead returns at once";
    // The block is built meanwhile (40 µs); the block pause ends 60 ms after the lead began.
    EXPECT_EQ(carry.take(T0 + 40, 30'000, pause_then::request), 60'000u - 40u);
    EXPECT_EQ(carry.take(T0 + 60'000, 20'000, pause_then::request), 20'000u) << "carried once only";
}

TEST(pause_carry, PausesCarriedOneAfterAnotherAddUp) {
    pause_carry carry;
    EXPECT_EQ(carry.take(T0, 10'000, pause_then::pause), 0u);
    EXPECT_EQ(carry.take(T0, 10'000, pause_then::pause), 0u);
    EXPECT_EQ(carry.take(T0, 10'000, pause_then::request), 30'000u);
}

TEST(pause_carry, ACarriedEndAlreadyPastIsNotWaitedForAgain) {
    pause_carry carry;
    EXPECT_EQ(carry.take(T0, 30'000, pause_then::pause), 0u);
    // The caller's own work took longer than the carried pause.
    EXPECT_EQ(carry.take(T0 + 45'000, 30'000, pause_then::request), 30'000u);
}

}  // namespace
}  // namespace tvk::test
