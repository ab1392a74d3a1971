// Time on Win32 in microseconds, and pauses that end on time. Sleep ends on
// the system's timer tick (15.6 ms unless some program asked for finer), so
// a 20 ms wait would last 31 ms: a pause waits on a high-resolution
// waitable timer instead, where Windows has one (Windows 10 version 1803
// on). Under Wine the timers are ended by the server on its millisecond
// (about 0.6 ms late), while a plain delay sleeps in the process to the
// microsecond: there the pause is that delay, its lateness (100 to 150 us)
// waited out looking at the clock (platform/timer_lead.h); a pause that a
// stop may end looks at the stop event between slices of at most 4 ms, one
// that only its time ends wakes the Wine server shortly before it ends when
// a request follows it.
#pragma once

#include <cstdint>

#include "platform/stop_signal.h"

namespace tvk {

uint64_t monotonic_us();

// Pauses `us` microseconds; a raised stop signal (when given) ends the pause
// early, is taken down, and makes the result true. Under Wine a pause that no
// stop can end wakes the server shortly before its end when `wake` is true
// (a request whose time counts follows it).
bool precise_pause(uint64_t us, const stop_signal *stop, bool wake = true);

}  // namespace tvk
