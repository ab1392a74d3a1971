// When a line's Win32 message pump looks at the thread's queue: always,
// unless a look on the same thread found it empty less than PUMP_REPEAT_US
// ago and nothing forgot that look since (the line's own post, a new call).
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/pump_memo.h"

namespace tvk::test {
namespace {

constexpr uint32_t CALLER = 0x1c4;
constexpr uint32_t OTHER = 0x2a0;
constexpr uint64_t SEEN = 5'000'000;  // when the last look found the queue empty

struct pump_case {
    const char *what;
    uint32_t thread;
    uint64_t now_us;
    bool looks;
};

constexpr pump_case after_an_empty_look[] = {
    {"the next pump point, microseconds later", CALLER, SEEN + 20, false},
    {"at once", CALLER, SEEN, false},
    {"just inside the window", CALLER, SEEN + PUMP_REPEAT_US - 1, false},
    {"at the end of the window", CALLER, SEEN + PUMP_REPEAT_US, true},
    {"after a wait on the line", CALLER, SEEN + 30'000, true},
    {"on another thread, whose queue was never looked at", OTHER, SEEN + 20, true},
};

TEST(pump_memo, AfterAnEmptyLookOnlyThatThreadSkipsAndOnlyWithinTheWindow) {
    for (const pump_case &c : after_an_empty_look) {
        pump_memo memo;
        pump_saw_empty(memo, CALLER, SEEN);
        EXPECT_EQ(pump_look_due(memo, c.thread, c.now_us), c.looks) << c.what;
    }
}

TEST(pump_memo, NothingSeenYetOrForgottenAlwaysLooks) {
    pump_memo memo;
    EXPECT_TRUE(pump_look_due(memo, CALLER, 0)) << "a new line, at time 0";
    EXPECT_TRUE(pump_look_due(memo, CALLER, SEEN));
    pump_saw_empty(memo, CALLER, SEEN);
    pump_forget(memo);  // the line posted, or a call began
    EXPECT_TRUE(pump_look_due(memo, CALLER, SEEN + 1));
}

}  // namespace
}  // namespace tvk::test
