// The stop wake-up on Win32: a manual-reset event, set by a stop request and
// reset by the wait that it ended.
#include "platform/stop_signal.h"

#include <windows.h>

namespace tvk {

bool stop_signal_open(stop_signal &s) {
    if (stop_signal_ready(s)) return true;
    s.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s.event != nullptr;
}

void stop_signal_close(stop_signal &s) {
    if (s.event) CloseHandle(static_cast<HANDLE>(s.event));
    s.event = nullptr;
}

bool stop_signal_ready(const stop_signal &s) { return s.event != nullptr; }

void stop_signal_raise(const stop_signal &s) {
    if (s.event) SetEvent(static_cast<HANDLE>(s.event));
}

void stop_signal_take(const stop_signal &s) {
    if (s.event) ResetEvent(static_cast<HANDLE>(s.event));
}

bool stop_signal_raised(const stop_signal &s) {
    return s.event && WaitForSingleObject(static_cast<HANDLE>(s.event), 0) == WAIT_OBJECT_0;
}

}  // namespace tvk
