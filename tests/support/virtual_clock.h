// A virtual clock for a line whose backend is a real one (a pseudo-terminal,
// a socket): time passes only when the line waits or pauses, at once. Its
// waits on a device look without blocking (see poll_one), so a test can let
// a backend's bounds of seconds run out in no real time.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace tvk::test {

class virtual_clock {
public:
    // Starts where `start` is (the real clock's reading, so that what the
    // backend measured before the switch still adds up).
    explicit virtual_clock(uint32_t start) : now_(start) {}
    uint32_t now() const { return now_; }
    line_clock clock() { return line_clock{this, tick, sleep}; }

private:
    static uint32_t tick(void *self) { return static_cast<virtual_clock *>(self)->now_; }
    static void sleep(void *self, uint32_t ms, pause_then) { static_cast<virtual_clock *>(self)->now_ += ms; }
    uint32_t now_;
};

}  // namespace tvk::test
