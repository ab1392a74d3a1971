// The lead an on-time sleep asks its timer to wake by: it settles near the
// median of the lateness seen (so the wait on the clock is short and few
// sleeps end late by much), follows a machine that gets slower or faster,
// and never passes its bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/timer_lead.h"

namespace tvk::test {
namespace {

// One sleep asked to wake at 1000 µs that woke `late` µs after that.
void sleep_late(timer_lead &lead, uint64_t late) { lead.note(1000, 1000 + late); }

TEST(timer_lead, SettlesNearTheMedianOfTheLatenessSeen) {
    timer_lead lead{60, 300};
    // Lateness spread as on a busy virtual machine: 30..200 µs, median 80.
    const std::vector<uint64_t> spread = {30, 45, 60, 70, 80, 80, 90, 110, 150, 200};
    for (int round = 0; round < 40; ++round)
        for (size_t i = 0; i < spread.size(); ++i) sleep_late(lead, spread[(i * 7 + round) % spread.size()]);
    EXPECT_GE(lead.us(), 65u);
    EXPECT_LE(lead.us(), 95u);
}

TEST(timer_lead, FollowsTheMachineUpAndDownWithinItsBound) {
    timer_lead lead{60, 300};
    for (int i = 0; i < 200; ++i) sleep_late(lead, 1000);  // a machine far behind
    EXPECT_EQ(lead.us(), 300u) << "never more than the bound";
    for (int i = 0; i < 200; ++i) sleep_late(lead, 20);
    EXPECT_LE(lead.us(), 24u);
    EXPECT_GE(lead.us(), 16u);
    for (int i = 0; i < 200; ++i) lead.note(1000, 900);  // woke early: no lateness at all
    EXPECT_EQ(lead.us(), 0u) << "never below zero";
}

TEST(timer_lead, OneOddSleepMovesItOnlyOneStep) {
    timer_lead lead{80, 300};
    sleep_late(lead, 5000);
    EXPECT_EQ(lead.us(), 84u);
    sleep_late(lead, 0);
    EXPECT_EQ(lead.us(), 80u);
}

}  // namespace
}  // namespace tvk::test
