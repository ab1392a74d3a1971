// Posted messages without a window system: a fixed first-in first-out queue,
// delivered to the message procedure on the caller's thread at the points
// where a window system would dispatch them.
#include "port/port.h"
#include "tarvik32.h"

namespace tvk {
namespace {

struct posted_message {
    uintptr_t window;
    uint32_t message;
    uint32_t wparam;
    int32_t lparam;
};

constexpr uint32_t QUEUE_SIZE = 1024;
posted_message queue[QUEUE_SIZE];
uint32_t head = 0;   // next to deliver
uint32_t count = 0;  // queued
tvk_msgproc message_proc = nullptr;

bool take(posted_message &m) {
    if (count == 0) return false;
    m = queue[head];
    head = (head + 1) % QUEUE_SIZE;
    --count;
    return true;
}

// Delivers until the queue is empty, including what the procedure posts
// meanwhile; the procedure may call back into the library.
int32_t deliver_all() {
    int32_t delivered = 0;
    posted_message m{};
    while (take(m)) {
        tvk_msgproc proc = message_proc;
        if (!proc) continue;  // no procedure: the message is lost
        proc(m.window, m.message, m.wparam, m.lparam);
        ++delivered;
    }
    return delivered;
}

}  // namespace

void post_window_message(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    if (!message_proc) return;     // as a post to a window that does not exist
    if (count == QUEUE_SIZE) return;  // queue full: the post fails, as a full message queue refuses it
    queue[(head + count) % QUEUE_SIZE] = posted_message{window, message, wparam, lparam};
    ++count;
}

void pump_messages() { deliver_all(); }

}  // namespace tvk

extern "C" TVK_API(int32_t) tvk_setmsgproc(tvk_msgproc proc) {
    tvk::message_proc = proc;
    return 0;
}

extern "C" TVK_API(int32_t) tvk_pumpmsgs(void) { return tvk::deliver_all(); }
