// Library control: error word, stop request, name of the file in transfer,
// progress messages.
#include "control/control.h"

#include "line.h"
#include "platform/services.h"
#include "port/port.h"

namespace tvk {

void control_reset(line &ln) {
    control_part &c = ln.control;
    c.error_word.store(0);
    c.stop_flag.store(0);
    show_file_name(ln, nullptr);
    c.progress_record = progress_counts{};
    c.progress_window = 0;
    c.progress_message = 0;
    messages_reset(c.messages);
}

// Bits add up until the word is cleared; the atomic OR keeps a bit that another thread sets at the
// same moment.
void set_error(line &ln, uint32_t bits) { ln.control.error_word.fetch_or(bits, std::memory_order_relaxed); }
bool stop_requested(const line &ln) { return ln.control.stop_flag.load(std::memory_order_relaxed) != 0; }
// Read and cleared in one step, so a request arriving in between is not lost.
int take_stop_request(line &ln) { return ln.control.stop_flag.exchange(0) != 0 ? 1 : 0; }
void request_stop(line &ln) {
    ln.control.stop_flag.store(-1);
    port_wake(ln);  // after the flag: a wait it ends finds the flag set
}
void clear_stop_request(line &ln) { ln.control.stop_flag.store(0); }

// Leaves the stop flag alone, so a request made before the call is still pending.
void reset_call_status(line &ln) {
    ln.control.error_word.store(0, std::memory_order_relaxed);
    show_file_name(ln, nullptr);
    messages_call_begins(ln.control.messages);
}

// Only the call's thread writes the name; readers on other threads copy it
// between two equal, even counts.
void show_file_name(line &ln, const char *name) {
    shown_name &shown = ln.control.file_name;
    const uint32_t seq = shown.sequence.load(std::memory_order_relaxed);
    shown.sequence.store(seq + 1, std::memory_order_relaxed);
    // Keeps the text stores behind the odd count: a reader that picks up a new byte then sees that
    // the count moved.
    std::atomic_thread_fence(std::memory_order_release);
    size_t n = 0;
    if (name) {
        // Stops at n = 255 at the latest, which leaves the last element for the NUL.
        for (; n + 1 < SHOWN_NAME_SIZE && name[n] != '\0'; ++n) shown.text[n].store(name[n], std::memory_order_relaxed);
    }
    shown.text[n].store('\0', std::memory_order_relaxed);
    shown.sequence.store(seq + 2, std::memory_order_release);
}

void set_progress_target(line &ln, uintptr_t window, uint32_t message) {
    ln.control.progress_window = window;
    ln.control.progress_message = static_cast<uint16_t>(message & 0xFFFFu);
}

// Copies first and checks afterwards, starting over when the count was odd or has changed, so
// name_out may hold mixed text until the function returns.
void copy_cur_file_name(const line &ln, char *name_out) {
    const shown_name &shown = ln.control.file_name;
    for (;;) {
        const uint32_t before = shown.sequence.load(std::memory_order_acquire);
        size_t n = 0;
        if ((before & 1) == 0) {
            for (; n + 1 < SHOWN_NAME_SIZE; ++n) {
                name_out[n] = shown.text[n].load(std::memory_order_relaxed);
                if (name_out[n] == '\0') break;
            }
            name_out[n] = '\0';
            // Keeps the text loads ahead of the second count load; otherwise a changed byte could
            // pass under an old count.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (shown.sequence.load(std::memory_order_relaxed) == before) return;
        }
    }
}

// The order of the tests matters: 0 of 0 gives 0, not 100, and 5 of 0 gives 0. Otherwise the
// fraction is cut off, so 2 of 3 gives 66.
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
