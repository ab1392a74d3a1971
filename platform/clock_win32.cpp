// The real clock on Win32: GetTickCount and Sleep.
#include <windows.h>

#include "platform/clock.h"

namespace tvk {

uint32_t real_tick_ms(void *) { return GetTickCount(); }
void real_sleep_ms(void *, uint32_t ms) { Sleep(ms); }

}  // namespace tvk
