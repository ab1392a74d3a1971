// Library control: error word, stop request, name of the file in transfer,
// progress messages.
#include "control/control.h"

#include "port/port.h"

namespace tvk {

control_state_t control_state{};

void control_reset() {
    control_state.error_word = 0;
    control_state.stop_flag.store(0);
    control_state.cur_file_name = nullptr;
    control_state.progress_record = progress_record_t{};
    control_state.progress_window = 0;
    control_state.progress_message = 0;
    messages_reset();
}

int take_stop_request() { return stop_flag.exchange(0) != 0 ? 1 : 0; }
void request_stop() { stop_flag.store(-1); }
void clear_stop_request() { stop_flag.store(0); }

void reset_call_status() {
    error_word = 0;
    cur_file_name = nullptr;
}

void set_progress_target(uintptr_t window, uint32_t message) {
    progress_window = window;
    progress_message = static_cast<uint16_t>(message & 0xFFFFu);
}

void copy_cur_file_name(char *name_out) {
    const char *name = cur_file_name;
    size_t n = 0;
    if (name) {
        while (n < 255 && name[n] != '\0') {
            name_out[n] = name[n];
            ++n;
        }
    }
    name_out[n] = '\0';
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
