// Library control: error word, stop request, name of the file in transfer,
// progress messages.
#include "control/control.h"

#include "line.h"
#include "platform/services.h"
#include "port/port.h"

namespace tvk {

void control_reset(line &ln) {
    control_part &c = ln.control;
    c.error_word = 0;
    c.stop_flag.store(0);
    c.cur_file_name = nullptr;
    c.progress_record = progress_counts{};
    c.progress_window = 0;
    c.progress_message = 0;
    messages_reset(c.messages);
}

void set_error(line &ln, uint32_t bits) { ln.control.error_word |= bits; }
bool stop_requested(const line &ln) { return ln.control.stop_flag.load(std::memory_order_relaxed) != 0; }
int take_stop_request(line &ln) { return ln.control.stop_flag.exchange(0) != 0 ? 1 : 0; }
void request_stop(line &ln) {
    ln.control.stop_flag.store(-1);
    port_wake(ln);  // after the flag: a wait it ends finds the flag set
}
void clear_stop_request(line &ln) { ln.control.stop_flag.store(0); }

void reset_call_status(line &ln) {
    ln.control.error_word = 0;
    ln.control.cur_file_name = nullptr;
}

void set_progress_target(line &ln, uintptr_t window, uint32_t message) {
    ln.control.progress_window = window;
    ln.control.progress_message = static_cast<uint16_t>(message & 0xFFFFu);
}

void copy_cur_file_name(const line &ln, char *name_out) {
    const char *name = ln.control.cur_file_name;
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

void progress_start(line &ln, int32_t total) {
    progress_counts &p = ln.control.progress_record;
    p.active = 1;
    p.total = total;
    p.done = 0;
}

void post_progress(line &ln) {
    control_part &c = ln.control;
    post_window_message(c.messages, c.progress_window, c.progress_message,
                        progress_percent(c.progress_record.done, c.progress_record.total), c.progress_record.done);
}

void pump_line_messages(line &ln) { pump_messages(ln.control.messages); }

}  // namespace tvk
