// Time on POSIX in microseconds, and waits that end on time: a sleep to an
// absolute deadline, and the calling thread's timer slack lowered while the
// library waits (Linux lets a sleep end up to 50 µs late by default, to
// gather wake-ups; a protocol wait of 20 or 30 ms should end on time).
#pragma once

#include <cstdint>

namespace tvk {

uint64_t monotonic_us();

// Sleeps until CLOCK_MONOTONIC reaches `deadline_us` (a signal does not cut
// it short).
void sleep_until_us(uint64_t deadline_us);

// The same, ending on time: a timer's wake-up comes some 30 to 200 µs late
// on a busy machine or in a virtual machine, so the sleep asks to wake
// on_time_lead_us() before the deadline and waits out the rest looking at
// the clock. The lead follows the lateness seen (platform/timer_lead.h), at
// most ON_TIME_MOST_US. For the protocol's own pauses, whose lateness adds
// up over an exchange.
constexpr uint32_t ON_TIME_MOST_US = 300;
uint64_t on_time_lead_us();
// A timer asked to wake at `asked_us` woke at `woke_us`: the lead learns.
void note_timer_wake(uint64_t asked_us, uint64_t woke_us);
void sleep_until_us_on_time(uint64_t deadline_us);

// For its lifetime, the calling thread's timer slack is low; the slack it
// had comes back at the end. Where the system has no such setting: nothing.
class precise_timers {
public:
    precise_timers();
    ~precise_timers();
    precise_timers(const precise_timers &) = delete;
    precise_timers &operator=(const precise_timers &) = delete;

private:
    long saved_ = -1;  // the slack to give back; -1: none was changed
};

}  // namespace tvk
