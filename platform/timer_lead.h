// How early a sleep that must end on time asks its timer to wake. A timer's
// wake-up comes late by an amount the machine decides (50 to 150 µs in a
// virtual machine, 100 to 150 µs for a delay under Wine); a sleep that must
// end on time asks to wake that much before its deadline and waits out the
// rest looking at the clock. A fixed lead as long as the worst lateness
// would burn most of it on every sleep; the lead instead follows the
// lateness seen, so that the wait on the clock is short: it moves a step
// towards each lateness seen, which settles it near the median. Half the
// sleeps then end on time after a short look at the clock, the others a
// few tens of µs late.
//
// One for the process: the lateness is the machine's, whatever thread sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvk {

class timer_lead {
public:
    constexpr timer_lead(uint32_t first_us, uint32_t most_us) : lead_us_(first_us), most_us_(most_us) {}

    uint64_t us() const { return lead_us_.load(std::memory_order_relaxed); }

    // The timer was asked for `asked_us` and woke at `woke_us`.
    void note(uint64_t asked_us, uint64_t woke_us) {
        const uint32_t lead = lead_us_.load(std::memory_order_relaxed);
        const uint64_t late = woke_us > asked_us ? woke_us - asked_us : 0;
        uint32_t next = lead;
        if (late > lead)
            next = lead + STEP_US > most_us_ ? most_us_ : lead + STEP_US;
        else if (late < lead)
            next = lead > STEP_US ? lead - STEP_US : 0;
        lead_us_.store(next, std::memory_order_relaxed);  // a lost update between threads costs one step
    }

private:
    static constexpr uint32_t STEP_US = 4;
    std::atomic<uint32_t> lead_us_;
    const uint32_t most_us_;
};

}  // namespace tvk
