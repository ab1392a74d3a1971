// The actions: queue files for a station (an upload into its outbox, through
// the checks every way of queueing shares: actions.h), take a queued file
// back, disconnect a station, pause and resume a line. Bad input gets a 4xx
// and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/collector/http_common.h"
#include "tools/collector/line_worker.h"
#include "tools/collector/names.h"

namespace tvk::collector {

namespace {

// The action chooses the status for both outcomes; only the source of the reply differs, the body
// on success and the error text otherwise.
void reply_result(httplib::Response &res, const action_result &r) {
    if (r.ok()) reply_json(res, r.status, r.body);
    else reply_error(res, r.status, r.error);
}

}  // namespace

// The handlers keep a reference to the api, so it must outlive the server. In the patterns, [^/]+
// matches exactly one path segment.
void add_action_routes(httplib::Server &s, api &a) {
    s.Post(R"(/api/stations/([^/]+)/outbox)", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1];
        if (!a.ctx.state.has_station(id)) return reply_error(res, 404, "no station '" + id + "'");
        if (!req.is_multipart_form_data())
            return reply_error(res, 415, "send the files as multipart/form-data, each in a part named 'file'");
        std::vector<upload_file> files;
        // Parts under other field names are ignored; those named 'file' go to the queue action
        // together in one call.
        for (const auto &[field, part] : req.files)
            if (field == "file") files.push_back({part.filename, part.content});
        if (files.empty())
            return reply_error(res, 400, "no file: send multipart/form-data with one or more parts named 'file'");
        reply_result(res, a.actions.queue(id, files, a.ctx.cfg.http.upload_limit));
    });

    s.Delete(R"(/api/stations/([^/]+)/outbox/([^/]+))", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1], name = req.matches[2];
        if (!a.ctx.state.has_station(id)) return reply_error(res, 404, "no station '" + id + "'");
        // Checked before the name becomes part of a path.
        if (std::string why = queue_name_problem(name); !why.empty()) return reply_error(res, 400, why);
        const std::string path = a.ctx.dirs.outbox(id) + "/" + name;
        struct stat st {};
        // lstat, so a symbolic link in the outbox counts as not queued.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // Looked at after the outbox, so a file that moves to .sending between the two checks
            // gets 409 and not 404.
            if (exists(a.ctx.dirs.sending(id) + "/" + name))
                return reply_error(res, 409, "'" + name + "' is being sent to " + id + " now");
            return reply_error(res, 404, "'" + name + "' is not queued for " + id);
        }
        if (unlink(path.c_str()) != 0) return reply_error(res, 500, std::string("cannot remove: ") + strerror(errno));
        // Makes the removal last through a crash; otherwise the file could be back in the outbox
        // and be sent after all.
        sync_dir(a.ctx.dirs.outbox(id));
        // A station without a configured line still gets its event, with an empty line that
        // event_json turns into null.
        const line_entry *line = a.ctx.cfg.line_of_station(id);
        a.ctx.bus.emit("file_dequeued", line ? line->name : "", id, name + " taken out of " + id + "'s outbox");
        res.status = 204;
    });

    s.Post(R"(/api/stations/([^/]+)/disconnect)", [&a](const httplib::Request &req, httplib::Response &res) {
        action_result r = a.actions.disconnect(req.matches[1]);
        // Success here means only that the request was accepted, so the note tells the client
        // where to look for the outcome.
        if (r.ok()) r.body["note"] = "carried out between exchanges; the outcome comes as an event";
        reply_result(res, r);
    });

    // One loop registers both routes. pause is captured by value, because the handlers run long
    // after the loop's variables are gone.
    for (const char *action : {"pause", "resume"}) {
        const bool pause = std::string(action) == "pause";
        s.Post(std::string(R"(/api/lines/([^/]+)/)") + action, [&a, pause](const httplib::Request &req, httplib::Response &res) {
            const std::string name = req.matches[1];
            line_worker *w = a.worker(name);
            if (!w) return reply_error(res, 404, "no line '" + name + "'");
            if (pause) w->pause();
            else w->resume();
            // 202 with the state asked for, not one read back from the worker; GET /api/lines
            // reports what the worker itself says.
            reply_json(res, 202, {{"line", name}, {"paused", pause}});
        });
    }
}

}  // namespace tvk::collector
