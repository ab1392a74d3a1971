// The calling thread's window messages: pumped while the library waits on
// the line, and the progress messages posted to the caller's window.
#include <windows.h>

#include "platform/services.h"
#include "platform/timing_win32.h"

namespace tvk {

void pump_messages(message_sink &sink) {
    const uint32_t thread = GetCurrentThreadId();
    if (!pump_look_due(sink.memo, thread, monotonic_us())) return;  // seen empty just now (pump_memo.h)
    MSG message_record;
    while (PeekMessageA(&message_record, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message_record);
        DispatchMessageA(&message_record);
    }
    pump_saw_empty(sink.memo, thread, monotonic_us());
}

void post_window_message(message_sink &sink, uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    pump_forget(sink.memo);  // the message may be in this thread's queue now
    // A window that is gone refuses the post; the transfer goes on regardless.
    PostMessageA(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                 static_cast<LPARAM>(lparam));
}

void messages_call_begins(message_sink &sink) { pump_forget(sink.memo); }

// The queue is the thread's own: only the pump's memory of it to reset.
void messages_reset(message_sink &sink) { pump_forget(sink.memo); }

}  // namespace tvk
