// The real clock on Win32: GetTickCount, and a pause that ends on time
// (platform/timing_win32.h), carried into the next one when that follows
// at once (platform/pause_carry.h).
#include <windows.h>

#include "platform/clock.h"
#include "platform/pause_carry.h"
#include "platform/timing_win32.h"

namespace tvk {

namespace {
// Pauses run on the calling thread, one call at a time: a carried pause
// belongs to the thread that made it.
thread_local pause_carry carried;
}  // namespace

uint32_t real_tick_ms(void *) { return GetTickCount(); }
void real_sleep_ms(void *, uint32_t ms, pause_then next) {
    const uint64_t us = carried.take(monotonic_us(), static_cast<uint64_t>(ms) * 1000u, next);
    if (us != 0) precise_pause(us, nullptr, true);
}

}  // namespace tvk
