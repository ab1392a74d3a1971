// Posted messages without a window system: a line's fixed first-in
// first-out queue, delivered to its message procedure (or progress
// callback) on the caller's thread at the points where a window system
// would dispatch them.
#include "platform/posix.h"
#include "platform/services.h"

namespace tvk {
namespace {

bool take(message_sink &sink, posted_message &m) {
    if (sink.count == 0) return false;
    m = sink.queue[sink.head];
    sink.head = (sink.head + 1) % MESSAGE_QUEUE_SIZE;
    --sink.count;
    return true;
}

bool anyone_listens(const message_sink &sink) { return sink.proc != nullptr || sink.progress != nullptr; }

}  // namespace

// Delivers until the queue is empty, including what the procedure posts
// meanwhile; the procedure may call back into the library.
int32_t deliver_messages(message_sink &sink) {
    int32_t delivered = 0;
    posted_message m{};
    while (take(sink, m)) {
        if (tvk_progress_proc progress = sink.progress) {
            progress(sink.user, m.wparam, m.lparam);
        } else if (tvk_msgproc proc = sink.proc) {
            proc(m.window, m.message, m.wparam, m.lparam);
        } else {
            continue;  // no procedure: the message is lost
        }
        ++delivered;
    }
    return delivered;
}

void set_message_proc(message_sink &sink, tvk_msgproc proc) { sink.proc = proc; }

void set_progress_proc(message_sink &sink, tvk_progress_proc proc, void *user) {
    sink.progress = proc;
    sink.user = user;
}

void messages_reset(message_sink &sink) {
    sink.head = 0;
    sink.count = 0;
    sink.proc = nullptr;
    sink.progress = nullptr;
    sink.user = nullptr;
}

void post_window_message(message_sink &sink, uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    if (!anyone_listens(sink)) return;  // as a post to a window that does not exist
    if (sink.count == MESSAGE_QUEUE_SIZE) return;  // queue full: the post fails, as a full message queue refuses it
    sink.queue[(sink.head + sink.count) % MESSAGE_QUEUE_SIZE] = posted_message{window, message, wparam, lparam};
    ++sink.count;
}

void pump_messages(message_sink &sink) { deliver_messages(sink); }

// The queue is the line's own and looking at it costs nothing: every pump looks.
void messages_call_begins(message_sink &) {}

}  // namespace tvk
