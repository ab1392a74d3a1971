// The real clock on POSIX: CLOCK_MONOTONIC, and a pause that sleeps to its
// absolute end with the timer slack low and waits out the timer's lateness,
// so that it ends on time.
#include "platform/clock.h"
#include "platform/timing_posix.h"

namespace tvk {

uint32_t real_tick_ms(void *) { return static_cast<uint32_t>(monotonic_us() / 1000u); }

void real_sleep_ms(void *, uint32_t ms, pause_then) {
    const uint64_t deadline = monotonic_us() + static_cast<uint64_t>(ms) * 1000u;
    precise_timers on_time;
    sleep_until_us_on_time(deadline);
}

}  // namespace tvk
