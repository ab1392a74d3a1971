// Library control's part of a line: the error information word, the stop
// request, the name of the file in transfer, the progress counts and where
// the progress messages go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/messages.h"

namespace tvk {

struct progress_counts {
    int32_t active = 0;
    int32_t total = 0;
    int32_t done = 0;
};

// Longest name of a file in transfer that is shown, and its NUL.
constexpr size_t SHOWN_NAME_SIZE = 256;

// The name of the file in transfer as tvk_getcomfname reads it, from any
// thread: a copy of its own in atomic bytes under a sequence count that is
// odd while the call's thread writes it, so a reader never sees half a name
// and neither side takes a lock (a reader tries again when the count moved).
struct shown_name {
    std::atomic<uint32_t> sequence{0};
    std::atomic<char> text[SHOWN_NAME_SIZE]{};
};

struct control_part {
    // Read from other threads (tvk_geterrinf) while the call adds bits: a
    // whole word changed by atomic operations, so no lock.
    std::atomic<uint32_t> error_word{0};
    // Set from a window procedure or another thread; a whole word, so no lock.
    std::atomic<int32_t> stop_flag{0};
    shown_name file_name{};
    // Held while a call runs on the line: a second call entered meanwhile
    // (another thread, or the message procedure) is refused (call_guard).
    std::atomic<bool> call_running{false};
    progress_counts progress_record{};
    uintptr_t progress_window = 0;
    uint16_t progress_message = 0;
    message_sink messages{};
};

}  // namespace tvk
