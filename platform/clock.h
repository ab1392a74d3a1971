// The clock of a line: milliseconds since an arbitrary start, wrapping at
// 2^32, and a pause. Every deadline and wait of the library and of its port
// backends is measured on the clock of the line it works for, so a test can
// run a line, whichever its backend, on virtual time.
#pragma once

#include <cstdint>

namespace tvk {

// What the caller does right after a pause. Under Wine the first server
// request after a pause of some milliseconds waits for the server's
// processor to wake up, so a pause followed by a request (the write of a
// frame, the look at the answer that came during the tail) wakes the server
// shortly before it ends; one followed by another pause (a send's lead, then
// the pause before the block) has nothing to wake it for. Elsewhere the two
// are the same.
enum class pause_then : uint8_t { request, pause };

// The system's monotonic clock (GetTickCount / CLOCK_MONOTONIC) and its pause.
uint32_t real_tick_ms(void *self);
void real_sleep_ms(void *self, uint32_t ms, pause_then next);

struct line_clock {
    void *self = nullptr;  // the clock's own state (a test's virtual clock)
    uint32_t (*tick)(void *self) = real_tick_ms;
    void (*sleep)(void *self, uint32_t ms, pause_then next) = real_sleep_ms;

    uint32_t now() const { return tick(self); }
    void pause(uint32_t ms, pause_then next = pause_then::request) const { sleep(self, ms, next); }
    // A virtual clock never blocks on a device: a wait looks once and lets
    // its time pass on the clock.
    bool real() const { return tick == real_tick_ms; }
};

}  // namespace tvk
