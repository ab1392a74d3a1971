// The drain's plan of looks at the output queue count, on a model port:
// the bytes leave at their own pace after the port has started on them,
// and every timer wakes late by a fixed amount. The drain ends only at a
// count of 0, so what the plan decides is how late that is seen and how
// many looks it takes; a plan that let the drain end early cannot happen
// (the count decides), one that looks for ever or ends far too late can.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/drain_pace.h"

namespace tvk::test {
namespace {

struct model_port {
    uint32_t bytes = 0;
    uint64_t pace_ns = 0;     // the line's own pace per character
    uint64_t start_us = 0;    // the port starts on the bytes this long after the write
    uint32_t at_once = 0;     // bytes it takes at once into its own buffer (a FIFO)
    uint64_t linger_us = 0;   // after the queue runs empty it still shows 1 this long (the shift register)
    uint64_t timer_late_us = 0;

    uint64_t end_us() const { return start_us + (bytes - at_once) * pace_ns / 1000u + linger_us; }
    uint32_t count(uint64_t t) const {
        if (t < start_us) return bytes;
        const uint64_t gone = at_once + (t - start_us) * 1000u / pace_ns;
        if (gone < bytes) return bytes - static_cast<uint32_t>(gone);
        return t < end_us() ? 1 : 0;
    }
};

struct drained {
    uint64_t late_us = 0;  // the count of 0 seen this long after it came
    uint32_t looks = 0;
    uint32_t learned_ns = 0;
};

// One drain from the write (at time 0) to the look that sees 0.
drained drain(const model_port &port, uint64_t char_us, uint32_t learned_ns) {
    drain_pacer pacer(char_us, learned_ns);
    uint64_t t = 0;
    drained d;
    for (;;) {
        ++d.looks;
        const uint32_t out = port.count(t);
        if (out == 0) break;
        if (d.looks > 10000) {
            ADD_FAILURE() << "the drain looks without end";
            break;
        }
        const drain_step step = pacer.next(t, out);
        switch (step.kind) {
        case drain_step::SLEEP:
            t += step.us + port.timer_late_us;
            break;
        case drain_step::ON_TIME:
            t += step.us;  // the rest of a late timer is waited out on the clock
            break;
        case drain_step::SPIN: {
            t += step.us == 0 ? 0 : step.us + port.timer_late_us;
            const uint64_t until = t + step.spin_us;
            while (port.count(t) != 0 && t < until) ++t;  // a look per µs
            break;
        }
        }
    }
    d.late_us = t - port.end_us();
    d.learned_ns = pacer.learned();
    return d;
}

constexpr uint64_t CHAR_19200_US = 520;     // what the line is set to
constexpr uint64_t PACE_115200_NS = 86806;  // what it runs at

TEST(drain_pace, ALongDrainLeavesThePaceThatEndsTheNextShortOneOnTime) {
    // A line set to 19200 that runs at 115200; the port starts 2 ms after
    // the write (as slow to start as it gets), timers wake 60 µs late.
    model_port block{2066, PACE_115200_NS, 2000, 0, 0, 60};
    const drained first = drain(block, CHAR_19200_US, 0);
    EXPECT_LE(first.late_us, 5u) << "the block's own looks measure its pace";
    ASSERT_GT(first.learned_ns, 0u);
    EXPECT_NEAR(first.learned_ns, PACE_115200_NS, PACE_115200_NS / 200) << "measured from the count's first move";

    // A control sequence, the port starting on it at once or up to 0.4 ms
    // later: its end is seen at once with the pace kept, up to most of a
    // character at 19200 late without it.
    uint64_t worst_blind = 0, worst_paced = 0;
    model_port ack{2, PACE_115200_NS, 0, 0, 0, 60};
    for (ack.start_us = 0; ack.start_us <= 400; ack.start_us += 10) {
        const drained blind = drain(ack, CHAR_19200_US, 0);
        const drained paced = drain(ack, CHAR_19200_US, first.learned_ns);
        worst_blind = blind.late_us > worst_blind ? blind.late_us : worst_blind;
        worst_paced = paced.late_us > worst_paced ? paced.late_us : worst_paced;
    }
    EXPECT_LE(worst_paced, 5u);
    EXPECT_GT(worst_blind, 100u) << "without the pace kept, paced from 19200";
    EXPECT_EQ(drain(ack, CHAR_19200_US, 0).learned_ns, 0u) << "a short drain keeps the pace there was";
}

TEST(drain_pace, EndsSoonAfterTheCountAndWithFewLooks) {
    struct line_case {
        const char *what;
        model_port port;
        uint64_t char_us;
        uint64_t most_late_us;
        uint32_t most_looks;
    };
    const line_case cases[] = {
        // At the baud rate: the last character in quarters, no spin.
        {"9600, 2048 bytes", {2066, 1041667, 0, 0, 0, 60}, 1041, 1041 / 4 + 60, 40},
        {"9600, a control sequence", {2, 1041667, 200, 0, 0, 60}, 1041, 1041 / 4 + 60, 12},
        // A FIFO takes 16 bytes at once; the transmitter then shows 1 for
        // as long as it still shifts them out.
        {"115200, FIFO and shift register", {2066, PACE_115200_NS, 0, 16, 16 * 87, 60}, CHAR_19200_US, 400, 40},
        // A port far faster than its baud (a USB adapter taking all at once).
        {"all at once", {2066, 1000, 0, 0, 0, 60}, CHAR_19200_US, 200, 30},
    };
    for (const line_case &c : cases) {
        const drained d = drain(c.port, c.char_us, 0);
        EXPECT_LE(d.late_us, c.most_late_us) << c.what;
        EXPECT_LE(d.looks, c.most_looks) << c.what;
    }
}

TEST(drain_pace, APaceKeptNeverSlowsAFasterPortNorHastensItsEnd) {
    // Learned on a slow port, used on a faster one: the drain's own pace
    // takes over once it has moved; and a pace faster than the port's
    // (learned from a FIFO's burst) only brings looks early.
    model_port fast{1000, PACE_115200_NS, 100, 0, 0, 60};
    EXPECT_LE(drain(fast, CHAR_19200_US, 200000).late_us, 5u);
    model_port slower{1000, 2 * PACE_115200_NS, 100, 0, 0, 60};
    const drained d = drain(slower, CHAR_19200_US, 20000);
    EXPECT_LE(d.late_us, 5u);
    EXPECT_LE(d.looks, 200u);
}

}  // namespace
}  // namespace tvk::test
