// GET /api/...: the lines, the stations, the files received (and their
// contents), the files queued and sent, the events.
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvik32.h"
#include "tools/collector/clock.h"
#include "tools/collector/http_common.h"
#include "tools/collector/line_worker.h"

namespace tvk::collector {

namespace {

// Joins three sources for each line: its shared state, a count over its stations and the pause
// flag of its worker.
json lines_json(api &a) {
    json out = json::array();
    for (const line_state &l : a.ctx.state.lines()) {
        json j = l.to_json();
        int online = 0, total = 0;
        for (const station_state &s : a.ctx.state.stations(l.name)) {
            ++total;
            // Adds 1 or 0: three stations, two of them online, give stations 3 and stations_online
            // 2.
            online += s.online == true;
        }
        j["stations"] = total;
        j["stations_online"] = online;
        // The flag is asked of the worker at request time; a line without a worker keeps whatever
        // to_json gave.
        if (line_worker *w = a.worker(l.name)) j["paused"] = w->paused();
        out.push_back(j);
    }
    return out;
}

// The content of a received file: its journaled path, inside the data
// folder, streamed from the open file (never a path from the request).
void send_file_content(api &a, const file_row &f, httplib::Response &res) {
    const std::string path = a.ctx.dirs.root() + "/" + f.path;
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use fstat on
    // this descriptor, so the file checked is the file streamed, even if the name is moved or
    // replaced meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        // 410 and not 404: the journal knows the file, but its content is gone. GET with ?meta
        // still returns the record.
        reply_error(res, 410, "file " + std::to_string(f.id) + " (" + f.name + ") is no longer in the inbox (" + f.path + ")");
        return;
    }
    // The content provider runs after this function has returned, so it must own the descriptor.
    // The provider is stored as a copyable std::function, hence the shared_ptr; the last copy
    // closes the file.
    auto file = std::shared_ptr<int>(new int(fd), [](int *p) {
        close(*p);
        delete p;
    });
    res.set_header("Content-Disposition", "attachment; filename=\"" + f.name + "\"");
    // The hash is the journaled one; it is not computed again from the bytes being sent.
    res.set_header("X-Tarvik-Sha256", f.sha256);
    // The length is fixed here, from fstat. The server calls the provider with a growing offset
    // until that many bytes are out: 150000 bytes go as 65536, 65536 and 18928 when the reads are
    // full.
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                 char buf[65536];
                                 // pread takes the offset from the server and leaves the
                                 // descriptor's own position alone, so no state is kept between
                                 // calls.
                                 const ssize_t n = pread(*file, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                                 // A read error, or an end of file before the promised length
                                 // because the file shrank, returns false and breaks off the
                                 // response.
                                 return n > 0 && sink.write(buf, static_cast<size_t>(n));
                             });
}

}  // namespace

// The path stays relative to the data folder, as journaled; send_file_content puts the root in
// front of it. An empty note becomes null, so clients need not treat "" as a special case.
json file_row_json(const file_row &f) {
    return {{"id", f.id},
            {"line", f.line},
            {"station", f.station},
            {"name", f.name},
            {"size", f.size},
            {"sha256", f.sha256},
            {"received_at", iso8601(f.received_at)},
            {"path", f.path},
            {"state", f.state},
            {"ack", f.ack},
            {"note", f.note.empty() ? json(nullptr) : json(f.note)},
            {"station_record",
             {{"status", f.record.status},
              {"kind", f.record.kind},
              {"file_count", f.record.file_count},
              {"total_bytes", f.record.total_bytes}}},
            {"url", "/api/files/" + std::to_string(f.id)}};
}

// Fields not yet known become null: a finished_at of 0 would otherwise read as a date in 1970.
json send_row_json(const send_row &r) {
    return {{"id", r.id},
            {"line", r.line},
            {"station", r.station},
            {"name", r.name},
            {"size", r.size},
            {"sha256", r.sha256},
            {"queued_at", iso8601(r.queued_at)},
            {"state", r.state},
            {"attempts", r.attempts},
            {"cause", r.cause.empty() ? json(nullptr) : json(r.cause)},
            {"error_word", r.error_word},
            {"finished_at", r.finished_at ? json(iso8601(r.finished_at)) : json(nullptr)},
            {"path", r.path.empty() ? json(nullptr) : json(r.path)},
            {"transfer", r.transfer}};
}

// Patterns must match the whole path, so /api/stations/X/outbox cannot fall into the
// single-station route, whatever the order of registration.
void add_read_routes(httplib::Server &s, api &a) {
    s.Get("/api/info", [&a](const httplib::Request &, httplib::Response &res) {
        reply_json(res, 200, {{"version", TVK_VERSION_STRING}, {"upload_limit", a.ctx.cfg.http.upload_limit},
                              {"lines", a.ctx.cfg.lines.size()}, {"schema_version", a.ctx.db.schema_version()}});
    });
    s.Get("/api/lines", [&a](const httplib::Request &, httplib::Response &res) { reply_json(res, 200, lines_json(a)); });
    s.Get("/api/mqtt", [&a](const httplib::Request &, httplib::Response &res) {
        json j = a.ctx.state.mqtt().to_json();
        // null says that MQTT is switched off, which 0 would not: that is an enabled link with
        // nothing waiting.
        j["queued"] = a.ctx.cfg.mqtt.enabled ? json(a.ctx.db.outbox_count()) : json(nullptr);
        reply_json(res, 200, j);
    });

    s.Get("/api/stations", [&a](const httplib::Request &req, httplib::Response &res) {
        // An absent parameter reads as an empty string, so ?line= and no line at all are treated
        // alike and skip the 404 check.
        const std::string line = req.get_param_value("line");
        if (!line.empty() && !a.ctx.state.has_line(line)) return reply_error(res, 404, "no line '" + line + "'");
        json out = json::array();
        for (const station_state &st : a.ctx.state.stations(line)) out.push_back(st.to_json());
        reply_json(res, 200, out);
    });

    s.Get(R"(/api/stations/([^/]+))", [&a](const httplib::Request &req, httplib::Response &res) {
        auto st = a.ctx.state.station(req.matches[1]);
        if (!st) return reply_error(res, 404, "no station '" + std::string(req.matches[1]) + "'");
        reply_json(res, 200, st->to_json());
    });

    s.Get(R"(/api/stations/([^/]+)/outbox)", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1];
        if (!a.ctx.state.has_station(id)) return reply_error(res, 404, "no station '" + id + "'");
        json queued = json::array(), sending = json::array();
        // Names that start with a dot are left out, so the unfinished .upload- files of
        // durable_write do not show up as queued.
        for (const std::string &name : regular_files(a.ctx.dirs.outbox(id))) {
            // Zeroed first, so a file taken away between the listing and stat appears with size 0.
            struct stat st {};
            stat((a.ctx.dirs.outbox(id) + "/" + name).c_str(), &st);
            queued.push_back({{"name", name}, {"size", static_cast<int64_t>(st.st_size)}});
        }
        // These come from the journal, the queued names from the folder. The two reads are not one
        // snapshot, so a file that moves on in between can appear in both lists.
        for (const send_row &r : a.ctx.db.open_sends(id)) sending.push_back(send_row_json(r));
        reply_json(res, 200, {{"station", id}, {"queued", queued}, {"sending", sending}});
    });

    s.Get("/api/sends", [&a](const httplib::Request &req, httplib::Response &res) {
        int64_t limit = 100;
        // int_param writes the error reply itself, which is why the handler just returns. The
        // upper bound of 1000 also makes the later cast to int lossless.
        if (!int_param(req, res, "limit", 1, 1000, limit)) return;
        const std::string station = req.get_param_value("station");
        if (!station.empty() && !a.ctx.state.has_station(station))
            return reply_error(res, 404, "no station '" + station + "'");
        json out = json::array();
        for (const send_row &r : a.ctx.db.sends(station, static_cast<int>(limit))) out.push_back(send_row_json(r));
        reply_json(res, 200, out);
    });

    s.Get("/api/files", [&a](const httplib::Request &req, httplib::Response &res) {
        file_filter f;
        f.station = req.get_param_value("station");
        f.line = req.get_param_value("line");
        f.name = req.get_param_value("name");
        // The defaults stand when a parameter is absent; INT64_MAX as before leaves no journal row
        // out.
        int64_t limit = 100, before = INT64_MAX;
        // Evaluation stops at the first bad parameter, so only one error reply is written.
        if (!int_param(req, res, "limit", 1, 1000, limit) || !int_param(req, res, "before", 1, INT64_MAX, before) ||
            !time_param(req, res, "since", f.since) || !time_param(req, res, "until", f.until))
            return;
        if (!f.station.empty() && !a.ctx.state.has_station(f.station))
            return reply_error(res, 404, "no station '" + f.station + "'");
        if (!f.line.empty() && !a.ctx.state.has_line(f.line)) return reply_error(res, 404, "no line '" + f.line + "'");
        f.limit = static_cast<int>(limit);
        f.before_id = before;
        json out = json::array();
        for (const file_row &r : a.ctx.db.files(f)) out.push_back(file_row_json(r));
        reply_json(res, 200, out);
    });

    s.Get(R"(/api/files/(\d{1,18}))", [&a](const httplib::Request &req, httplib::Response &res) {
        // The pattern allows at most 18 digits, and 999999999999999999 fits in an int64_t, so
        // stoll cannot throw. A longer number does not match this route.
        const int64_t id = std::stoll(req.matches[1]);
        auto f = a.ctx.db.file(id);
        if (!f) return reply_error(res, 404, "no received file " + std::to_string(id));
        // Only the presence of meta counts: ?meta, ?meta=1 and ?meta=0 all return the record
        // without the content.
        if (req.has_param("meta")) return reply_json(res, 200, file_row_json(*f));
        send_file_content(a, *f, res);
    });

    s.Get("/api/events", [&a](const httplib::Request &req, httplib::Response &res) {
        // -1 lies outside the range int_param accepts, so it can only mean that after was not
        // given; after=0 is a real request for events from the start.
        int64_t after = -1, limit = 100;
        if (!int_param(req, res, "after", 0, INT64_MAX, after) || !int_param(req, res, "limit", 1, 1000, limit)) return;
        const std::string station = req.get_param_value("station");
        json out = json::array();
        // Without `after`: the latest events; with it: those that follow it.
        std::vector<event_row> rows = after < 0 && station.empty()
                                          ? a.ctx.db.latest_events(static_cast<int>(limit))
                                          : a.ctx.db.events(after < 0 ? 0 : after, static_cast<int>(limit), station);
        // The same format as the body of live "event" messages, so a subscriber that overflowed
        // can fill its gap here by passing the last id it saw as after.
        for (const event_row &e : rows) out.push_back(event_json(e));
        reply_json(res, 200, out);
    });
}

}  // namespace tvk::collector
