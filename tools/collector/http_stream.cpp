// GET /api/events/stream: Server-Sent Events. First the journaled events
// after the client's Last-Event-ID (or ?after=N), then everything live:
//   id: 42            (journaled events only, so a reconnect resumes there)
//   event: event | station | line | progress
//   data: {...}
// A comment line every 15 s keeps proxies from closing a quiet stream.
#include "tools/collector/http_common.h"

namespace tvk::collector {

namespace {

// Each open stream keeps one pool thread, and http_server.cpp sizes its pool from its own copy of
// this number. Raising only this one would let streams take the threads meant for other requests.
constexpr int MAX_STREAMS = 8;
constexpr int HEARTBEAT_MS = 15000;

std::string frame(const bus_message &m) {
    std::string out;
    // Messages without an id leave the line out, so the client keeps the id of the last journaled
    // event for its next Last-Event-ID.
    if (m.id) out += "id: " + std::to_string(m.id) + "\n";
    out += "event: " + m.type + "\n";
    out += "data: " + tool::json_line(m.body) + "\n\n";
    return out;
}

struct stream_state {
    api &a;
    std::shared_ptr<subscription> sub;
    int64_t last_id;
    bool caught_up = false;
    int quiet_ms = 0;
};

// The journaled events after last_id, from the journal.
bool replay(stream_state &st, httplib::DataSink &sink) {
    // Reads pages of 200 until one comes back short: 450 events take reads of 200, 200 and 50, and
    // exactly 400 take a third, empty one. last_id moves on after each successful write, so the
    // next page starts behind what was sent.
    for (;;) {
        std::vector<event_row> rows = st.a.ctx.db.events(st.last_id, 200);
        for (const event_row &e : rows) {
            std::string f = frame({"event", e.id, event_json(e)});
            if (!sink.write(f.data(), f.size())) return false;
            st.last_id = e.id;
        }
        if (rows.size() < 200) return true;
    }
}

}  // namespace

void add_stream_route(httplib::Server &s, api &a) {
    s.Get("/api/events/stream", [&a](const httplib::Request &req, httplib::Response &res) {
        // -1 means that the client named no starting point; the stream then begins at the
        // journal's newest id and replays nothing older.
        int64_t after = -1;
        if (req.has_header("Last-Event-ID")) {
            const std::string v = req.get_header_value("Last-Event-ID");
            char *end = nullptr;
            after = strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end || after < 0) return reply_error(res, 400, "Last-Event-ID must be an event id");
        }
        if (!int_param(req, res, "after", 0, INT64_MAX, after)) return;
        // fetch_add returns the count before this request: with eight open it gives 8, and the
        // place is handed back. Counting before testing keeps two simultaneous requests from both
        // taking the last place.
        if (a.streams.fetch_add(1) >= MAX_STREAMS) {
            a.streams.fetch_sub(1);
            return reply_error(res, 503, "too many event streams open; try again later");
        }
        // Subscribed before the replay, so nothing falls between the two.
        auto st = std::make_shared<stream_state>(stream_state{a, a.ctx.bus.subscribe(), after < 0 ? a.ctx.db.last_event_id() : after});
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [st](size_t, httplib::DataSink &sink) {
                if (!st->caught_up) {
                    static const char hello[] = ": tarvik-collector event stream\nretry: 2000\n\n";
                    if (!sink.write(hello, sizeof hello - 1) || !replay(*st, sink)) return false;
                    st->caught_up = true;
                }
                bool overflowed = false;
                std::vector<bus_message> batch = st->sub->wait(1000, overflowed);
                if (st->sub->closed()) {
                    sink.done();
                    return true;
                }
                // On overflow the journal is read again from last_id before the batch is sent, so
                // that journaled events come in id order. Messages without an id cannot be
                // recovered this way.
                if (overflowed && !replay(*st, sink)) return false;
                for (const bus_message &m : batch) {
                    // An event can be both in the replay and in the queue. After a replay up to
                    // 42, a batch with 41, 42 and 43 sends only 43.
                    if (m.type == "event" && m.id && m.id <= st->last_id) continue;  // replayed already
                    std::string f = frame(m);
                    if (!sink.write(f.data(), f.size())) return false;
                    if (m.id) st->last_id = m.id;
                }
                // Fifteen empty waits in a row, 15 x 1000, reach HEARTBEAT_MS; a batch with
                // messages starts the count again.
                st->quiet_ms = batch.empty() ? st->quiet_ms + 1000 : 0;
                if (st->quiet_ms >= HEARTBEAT_MS) {
                    st->quiet_ms = 0;
                    static const char ping[] = ": ping\n\n";
                    if (!sink.write(ping, sizeof ping - 1)) return false;
                }
                return sink.is_writable();
            },
            [st, &a](bool) {
                // Gives back what the route took, the subscription and the place in the count,
                // when the response ends, whether it succeeded or not.
                a.ctx.bus.unsubscribe(st->sub);
                a.streams.fetch_sub(1);
            });
    });
}

}  // namespace tvk::collector
