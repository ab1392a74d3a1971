// Library control's part of a line: the error information word, the stop
// request, the name of the file in transfer, the progress counts and where
// the progress messages go.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/messages.h"

namespace tvk {

struct progress_counts {
    int32_t active = 0;
    int32_t total = 0;
    int32_t done = 0;
};

struct control_part {
    uint32_t error_word = 0;
    // Set from a window procedure or another thread; a whole word, so no lock.
    std::atomic<int32_t> stop_flag{0};
    const char *cur_file_name = nullptr;  // nullptr or the transfer's name_buffer
    progress_counts progress_record{};
    uintptr_t progress_window = 0;
    uint16_t progress_message = 0;
    message_sink messages{};
};

}  // namespace tvk
