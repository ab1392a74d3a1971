// What the Win32 message pump of a line remembers of the calling thread's
// queue: that a look found it empty, when, and on which thread.
//
// A look at an empty queue is a round trip through the Wine server (about
// 0.1 ms of CPU here), and the pump points of a transfer come in runs with
// nothing between them: the pump before each block, the one at the start of
// its exchange and the one at the start of the exchange's receive call, all
// within microseconds. A pump within PUMP_REPEAT_US of a look that found the
// queue empty, on the same thread, skips the look: a message that arrived in
// between waits for the next pump, as one that arrives just after a look
// does. The line's own post forgets the look (its message is in the queue),
// and so does the start of every call, whose first pump always looks.
#pragma once

#include <cstdint>

namespace tvk {

constexpr uint64_t PUMP_REPEAT_US = 1000;

struct pump_memo {
    uint32_t thread = 0;  // the thread whose queue was seen empty; 0, which no thread has: none
    uint64_t empty_at_us = 0;
};

inline bool pump_look_due(const pump_memo &memo, uint32_t thread, uint64_t now_us) {
    return memo.thread != thread || now_us >= memo.empty_at_us + PUMP_REPEAT_US;
}

inline void pump_saw_empty(pump_memo &memo, uint32_t thread, uint64_t now_us) {
    memo.thread = thread;
    memo.empty_at_us = now_us;
}

inline void pump_forget(pump_memo &memo) { memo.thread = 0; }

}  // namespace tvk
