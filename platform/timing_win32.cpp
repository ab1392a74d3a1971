// See timing_win32.h.
#include "platform/timing_win32.h"

#include <windows.h>

#include "platform/ntdll_win32.h"
#include "platform/timer_lead.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tvk {

namespace {

// Under Wine a non-alertable NtDelayExecution sleeps in the process itself,
// to the microsecond, and wakes some 100 to 150 us late; Sleep is that call
// with whole milliseconds. nullptr elsewhere.
using delay_fn = LONG(WINAPI *)(BOOLEAN alertable, const LARGE_INTEGER *timeout);
delay_fn wine_delay() {
    static const delay_fn f = under_wine() ? ntdll_function<delay_fn>("NtDelayExecution") : nullptr;
    return f;
}

// The delay's lateness waited out looking at the clock, as on POSIX: the
// delay asks to wake the lead before the end, the lead following the
// lateness seen (platform/timer_lead.h).
constexpr uint32_t FIRST_LEAD_US = 120;
constexpr uint32_t MOST_LEAD_US = 300;
// The longest slice of a pause under Wine between two looks at the stop event.
constexpr uint64_t STOP_LOOK_US = 4000;
timer_lead lead{FIRST_LEAD_US, MOST_LEAD_US};

// The Wine server sleeps while a pause runs, and the first request after a
// sleep of some milliseconds waits for the server's processor to wake as
// well: here 170 to 190 us instead of the 80 to 100 of a request that
// follows another. A pause that nothing but its time ends and that a
// request on the critical path follows (the write after LEAD and after the
// block pause, the look at the answer after TAIL) therefore makes one
// request of no effect WAKE_AHEAD_US before its end (a zero-time wait on
// the calling thread), and the server is awake for what follows. A pause
// that another pause follows (a send's LEAD, then the block pause) leaves
// it out: the wake-up costs the server and the process about 0.1 ms of CPU.
// Only pauses of at least WAKE_MIN_US: a shorter one leaves the server
// awake anyway.
constexpr uint64_t WAKE_AHEAD_US = 500;
constexpr uint64_t WAKE_MIN_US = 5000;

void wake_server() { WaitForSingleObject(GetCurrentThread(), 0); }

// One delay to `until` less the lead, its lateness noted.
void delay_until(delay_fn delay, uint64_t until) {
    const uint64_t ahead = lead.us();
    const uint64_t now = monotonic_us();
    if (until <= now + ahead) return;
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -static_cast<LONGLONG>((until - ahead - now) * 10);  // relative, in 100 ns
    delay(FALSE, &timeout);
    lead.note(until - ahead, monotonic_us());
}

void delay_on_time(delay_fn delay, uint64_t us, bool wake) {
    const uint64_t deadline = monotonic_us() + us;
    if (wake && us >= WAKE_MIN_US) {
        // Both delays move the lead. The first, from a sleep of milliseconds,
        // wakes later than the short one after the wake-up; following only the
        // second would have half the pauses end late, following both has the
        // second end a little early and the rest waited out on the clock.
        delay_until(delay, deadline - WAKE_AHEAD_US);
        wake_server();
    }
    delay_until(delay, deadline);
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

bool precise_pause(uint64_t us, const stop_signal *stop, bool wake) {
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
    if (const delay_fn delay = wine_delay()) {
        // Under Wine a wait on the stop event with a time-out ends on the
        // server's millisecond (a 1.5 ms gather would take 2.1 ms): the pause
        // is delays in the process instead, in slices that leave a stop
        // seen within STOP_LOOK_US, the event looked at between them.
        // Each look is a round trip through the server: one after each slice
        // (which also wakes the server for what follows the pause).
        const uint64_t end = monotonic_us() + us;
        for (;;) {
            const uint64_t now = monotonic_us();
            if (now < end) {
                const uint64_t left = end - now;
                delay_on_time(delay, stop_event && left > STOP_LOOK_US ? STOP_LOOK_US : left, wake && !stop_event);
            }
            if (stop_event && WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) {
                stop_signal_take(*stop);
                return true;
            }
            if (monotonic_us() >= end) return false;
        }
    }
    const DWORD ms = static_cast<DWORD>((us + 999) / 1000);
    if (!stop_event) {
        Sleep(ms);
        return false;
    }
    r = WaitForSingleObject(stop_event, ms);
    if (r == WAIT_OBJECT_0) stop_signal_take(*stop);
    return r == WAIT_OBJECT_0;
}

}  // namespace tvk
