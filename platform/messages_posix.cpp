// Posted messages without a window system: a fixed first-in first-out queue,
// delivered to the message procedure on the caller's thread at the points
// where a window system would dispatch them.
#include "platform/posix.h"
#include "platform/services.h"

namespace tvk {
namespace {

struct posted_message {
    uintptr_t window;
    uint32_t message;
    uint32_t wparam;
    int32_t lparam;
};

constexpr uint32_t QUEUE_SIZE = 1024;

struct message_state_t {
    posted_message queue[QUEUE_SIZE];
    uint32_t head;   // next to deliver
    uint32_t count;  // queued
    tvk_msgproc proc;
};
message_state_t messages{};

bool take(posted_message &m) {
    if (messages.count == 0) return false;
    m = messages.queue[messages.head];
    messages.head = (messages.head + 1) % QUEUE_SIZE;
    --messages.count;
    return true;
}

}  // namespace

// Delivers until the queue is empty, including what the procedure posts
// meanwhile; the procedure may call back into the library.
int32_t deliver_messages() {
    int32_t delivered = 0;
    posted_message m{};
    while (take(m)) {
        tvk_msgproc proc = messages.proc;
        if (!proc) continue;  // no procedure: the message is lost
        proc(m.window, m.message, m.wparam, m.lparam);
        ++delivered;
    }
    return delivered;
}

void set_message_proc(tvk_msgproc proc) { messages.proc = proc; }

void messages_reset() {
    messages.head = 0;
    messages.count = 0;
    messages.proc = nullptr;
}

void post_window_message(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    if (!messages.proc) return;  // as a post to a window that does not exist
    if (messages.count == QUEUE_SIZE) return;  // queue full: the post fails, as a full message queue refuses it
    messages.queue[(messages.head + messages.count) % QUEUE_SIZE] =
        posted_message{window, message, wparam, lparam};
    ++messages.count;
}

void pump_messages() { deliver_messages(); }

}  // namespace tvk
