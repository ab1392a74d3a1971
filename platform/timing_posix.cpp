// See timing_posix.h.
#include "platform/timing_posix.h"

#include "platform/timer_lead.h"

#include <errno.h>
#include <time.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tvk {

namespace {
// The slack while the library waits, in nanoseconds.
constexpr long LOW_SLACK_NS = 1000;
constexpr uint32_t FIRST_LEAD_US = 60;  // about the median lateness of a 20 ms sleep here
timer_lead lead{FIRST_LEAD_US, ON_TIME_MOST_US};
}  // namespace

uint64_t on_time_lead_us() { return lead.us(); }

void note_timer_wake(uint64_t asked_us, uint64_t woke_us) { lead.note(asked_us, woke_us); }

uint64_t monotonic_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleep_until_us(uint64_t deadline_us) {
    struct timespec at {};
    at.tv_sec = static_cast<time_t>(deadline_us / 1000000u);
    at.tv_nsec = static_cast<long>(deadline_us % 1000000u) * 1000L;
    // The call returns its error number instead of setting errno. The deadline is absolute, so a
    // retry after a signal adds no time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleep_until_us_on_time(uint64_t deadline_us) {
    const uint64_t ahead = lead.us();
    // Adding the lead to the clock, not subtracting it from the deadline, keeps a deadline near
    // zero from wrapping. With 20000 us to go and a lead of 60, the sleep aims at 19940; waking at
    // 20010 is 70 late, so the lead grows to 64.
    if (deadline_us > monotonic_us() + ahead) {
        sleep_until_us(deadline_us - ahead);
        note_timer_wake(deadline_us - ahead, monotonic_us());
    }
    while (monotonic_us() < deadline_us) {
    }
}

precise_timers::precise_timers() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // A failed query (-1) or a slack already this low leaves saved_ at -1, so a nested object
    // restores nothing and the outer one does.
    if (slack > LOW_SLACK_NS && prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(LOW_SLACK_NS), 0, 0, 0) == 0)
        saved_ = slack;
#endif
}

precise_timers::~precise_timers() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
    // Slack belongs to the calling thread, so destruction must happen on the constructing thread.
    if (saved_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
#endif
}

}  // namespace tvk
