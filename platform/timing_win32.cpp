// See timing_win32.h.
#include "platform/timing_win32.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tvk {

namespace {

bool under_wine() {
    static const int wine = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") ? 1 : 0;
    }();
    return wine != 0;
}

// Under Wine a non-alertable NtDelayExecution sleeps in the process itself,
// to the microsecond, and wakes some 100 to 150 us late; Sleep is that call
// with whole milliseconds. nullptr elsewhere.
using delay_fn = LONG(WINAPI *)(BOOLEAN alertable, const LARGE_INTEGER *timeout);
delay_fn wine_delay() {
    static const delay_fn f = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return under_wine() && ntdll ? reinterpret_cast<delay_fn>(GetProcAddress(ntdll, "NtDelayExecution")) : nullptr;
    }();
    return f;
}

// The timer's lateness waited out looking at the clock, as on POSIX.
constexpr uint64_t ON_TIME_US = 150;

void delay_on_time(delay_fn delay, uint64_t us) {
    const uint64_t deadline = monotonic_us() + us;
    if (us > ON_TIME_US) {
        LARGE_INTEGER timeout{};
        timeout.QuadPart = -static_cast<LONGLONG>((us - ON_TIME_US) * 10);  // relative, in 100 ns
        delay(FALSE, &timeout);
    }
    while (monotonic_us() < deadline) {
    }
}

// A timer of its own for each pause, so that pauses on several threads never
// share one. nullptr where Windows has no high-resolution timer.
HANDLE fine_timer() {
    if (under_wine()) return nullptr;
    return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
}

}  // namespace

uint64_t monotonic_us() {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t t = static_cast<uint64_t>(now.QuadPart);
    return t / f * 1000000u + t % f * 1000000u / f;
}

bool precise_pause(uint64_t us, const stop_signal *stop) {
    HANDLE stop_event = stop ? static_cast<HANDLE>(stop->event) : nullptr;
    HANDLE timer = fine_timer();
    DWORD r = WAIT_TIMEOUT;
    if (timer) {
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>(us * 10);  // relative, in 100 ns
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            HANDLE handles[2] = {timer, stop_event};
            r = WaitForMultipleObjects(stop_event ? 2 : 1, handles, FALSE, INFINITE);
            CloseHandle(timer);
            if (r == WAIT_OBJECT_0 + 1) stop_signal_take(*stop);
            return r == WAIT_OBJECT_0 + 1;
        }
        CloseHandle(timer);
    }
    const DWORD ms = static_cast<DWORD>((us + 999) / 1000);
    if (!stop_event) {
        if (const delay_fn delay = wine_delay())
            delay_on_time(delay, us);
        else
            Sleep(ms);
        return false;
    }
    r = WaitForSingleObject(stop_event, ms);
    if (r == WAIT_OBJECT_0) stop_signal_take(*stop);
    return r == WAIT_OBJECT_0;
}

}  // namespace tvk
