// How long a wait sleeps while a unit streams in, so that its bytes gather
// instead of waking the host for the first of them. Shared by the termios and
// Win32 backends: only what ends the sleep differs between them.
#pragma once

#include <cstdint>

#include "platform/port_backend.h"

namespace tvk {

constexpr uint64_t GATHER_US = 1500;  // a unit of unknown length: look again this soon
constexpr uint32_t LAST_BYTES = 4;    // waited for one by one at a unit's expected end

// For the bytes the caller expects less the last few, at the pace measured
// over this unit's gathers (never slower than the line's speed), else for
// GATHER_US; never longer than `max_us` nor the wait's own time. The caller
// gathers only while more than LAST_BYTES are expected (or an unknown count).
inline uint64_t gather_sleep_us(const input_wait &wait, uint64_t gathered_us, uint32_t gathered_bytes,
                                uint32_t char_us, uint64_t max_us) {
    uint64_t sleep_us = GATHER_US;
    if (wait.expected != 0 && gathered_bytes >= LAST_BYTES) {
        uint64_t pace_us = gathered_us / gathered_bytes;
        if (pace_us > char_us) pace_us = char_us;
        sleep_us = (wait.expected - LAST_BYTES) * pace_us;
    }
    if (sleep_us > max_us) sleep_us = max_us;
    const uint64_t wait_us = static_cast<uint64_t>(wait.max_ms) * 1000u;
    return sleep_us > wait_us ? wait_us : sleep_us;
}

}  // namespace tvk
