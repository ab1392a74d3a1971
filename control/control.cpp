// Library control: error word, stop request, name of the file in transfer,
// progress messages.
#include "control/control.h"

#include "port/port.h"
#include "tarvik32.h"

namespace tvk {

uint32_t error_word = 0;
std::atomic<int32_t> stop_flag{0};
const char *cur_file_name = nullptr;
progress_record_t progress_record{};
uintptr_t progress_window = 0;
uint16_t progress_message = 0;

int take_stop_request() { return stop_flag.exchange(0) != 0 ? 1 : 0; }

void reset_call_status() {
    error_word = 0;
    cur_file_name = nullptr;
}

uint32_t progress_percent(int32_t done, int32_t total) {
    if (done == 0) return 0;
    if (done == total) return 100;
    if (total == 0) return 0;  // never asked for; no division by zero
    // done * 100 leaves 32 bits beyond 21,474,836 bytes.
    const int64_t percent = static_cast<int64_t>(done) * 100 / total;
    return static_cast<uint32_t>(percent);  // truncated to the message's 32 bits
}

void progress_start(int32_t total) {
    progress_record.active = 1;
    progress_record.total = total;
    progress_record.done = 0;
}

void post_progress() {
    post_window_message(progress_window, progress_message,
                        progress_percent(progress_record.done, progress_record.total),
                        progress_record.done);
}

}  // namespace tvk

extern "C" TVK_API(int32_t) tvk_sethwnd(uintptr_t window, uint32_t message) {
    tvk::progress_window = window;
    tvk::progress_message = static_cast<uint16_t>(message & 0xFFFFu);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_stopreq(void) {
    tvk::stop_flag.store(-1);
    return 0;
}

extern "C" TVK_API(int32_t) tvk_geterrinf(void) { return static_cast<int32_t>(tvk::error_word); }

extern "C" TVK_API(int32_t) tvk_getcomfname(char *name_out) {
    if (!name_out) return tvk::RESULT_BAD_ARGUMENT;
    const char *name = tvk::cur_file_name;
    size_t n = 0;
    if (name) {
        while (n < 255 && name[n] != '\0') {
            name_out[n] = name[n];
            ++n;
        }
    }
    name_out[n] = '\0';
    return 0;
}
