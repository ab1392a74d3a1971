// The calling thread's window messages: pumped while the library waits on
// the line, and the progress messages posted to the caller's window.
#include <windows.h>

#include "platform/services.h"

namespace tvk {

void pump_messages(message_sink &) {
    MSG message_record;
    while (PeekMessageA(&message_record, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message_record);
        DispatchMessageA(&message_record);
    }
}

void post_window_message(message_sink &, uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    // A window that is gone refuses the post; the transfer goes on regardless.
    PostMessageA(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                 static_cast<LPARAM>(lparam));
}

// The queue is the thread's own: nothing of the line's to reset.
void messages_reset(message_sink &) {}

}  // namespace tvk
