// The real clock on Win32: GetTickCount, and a pause that ends on time
// (platform/timing_win32.h).
#include <windows.h>

#include "platform/clock.h"
#include "platform/timing_win32.h"

namespace tvk {

uint32_t real_tick_ms(void *) { return GetTickCount(); }
void real_sleep_ms(void *, uint32_t ms, pause_then next) {
    precise_pause(static_cast<uint64_t>(ms) * 1000u, nullptr, next == pause_then::request);
}

}  // namespace tvk
