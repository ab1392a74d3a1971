// The wake-up of a stop request: a kernel object that the waits of a line
// block on beside the device, so that a stop requested from another thread,
// a window procedure or a signal handler ends a wait at once while an idle
// wait makes no system call at all. An eventfd (Linux) or a pipe (other
// POSIX systems), a manual-reset event (Win32).
//
// It only wakes: the stop flag of the line (control/) says whether a stop is
// requested. A wait that the signal ended takes the signal down again
// (stop_signal_take); its caller looks at the flag.
#pragma once

namespace tvk {

struct stop_signal {
#if defined(_WIN32)
    void *event = nullptr;  // a HANDLE
#else
    int wait_fd = -1;   // readable while raised
    int raise_fd = -1;  // the same descriptor for an eventfd, the pipe's other end otherwise
#endif
};

// Makes the signal's object; false when the system gives none (the waits
// then look at the stop flag in short slices). Keeps an object already made.
bool stop_signal_open(stop_signal &s);
void stop_signal_close(stop_signal &s);
bool stop_signal_ready(const stop_signal &s);
// Any thread, at any time, also from a signal handler: one system call.
void stop_signal_raise(const stop_signal &s);
// Takes a raised signal down; nothing when it is not raised.
void stop_signal_take(const stop_signal &s);
// Whether it is raised, without blocking and without taking it down (a wait
// on a virtual clock looks with this).
bool stop_signal_raised(const stop_signal &s);

}  // namespace tvk
