// Where a line's posted progress messages go. On Win32 they are posted to
// the caller's window and the queue is the calling thread's own, so a line
// keeps only what its pump last saw of it (platform/pump_memo.h). On POSIX
// each line keeps a fixed first-in first-out queue, delivered on the
// caller's thread at the points where a window system would dispatch
// messages: to the message procedure that plays the window
// (tvk_setmsgproc), or to a handle line's progress callback.
#pragma once

#include <cstdint>

#include "tarvik32.h"
#include "tarvik32_line.h"

#if defined(_WIN32)
#include "platform/pump_memo.h"
#endif

namespace tvk {

#if defined(_WIN32)
struct message_sink {
    pump_memo memo{};  // the last look that found the thread's queue empty
};
#else
struct posted_message {
    uintptr_t window;
    uint32_t message;
    uint32_t wparam;
    int32_t lparam;
};

constexpr uint32_t MESSAGE_QUEUE_SIZE = 1024;

struct message_sink {
    posted_message queue[MESSAGE_QUEUE_SIZE]{};
    uint32_t head = 0;   // next to deliver
    uint32_t count = 0;  // queued
    tvk_msgproc proc = nullptr;            // plays the window procedure
    tvk_progress_proc progress = nullptr;  // or: a handle line's progress callback
    void *user = nullptr;                  // its user pointer
};
#endif

}  // namespace tvk
