// The actions: queue files for a station (an upload into its outbox), take a
// queued file back, disconnect a station, pause and resume a line. Bad input
// gets a 4xx and changes nothing: an upload's files are all checked (names,
// sizes, the library's send rules) before the first one is queued.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "tools/collector/clock.h"
#include "tools/collector/http_common.h"
#include "tools/collector/line_worker.h"
#include "tools/collector/names.h"
#include "tools/collector/sha256.h"

namespace tvk::collector {

namespace {

constexpr size_t MAX_FILES_PER_UPLOAD = 64;

void remove_tree(const std::string &dir) {
    for (const std::string &name : regular_files(dir, true)) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// Writes the upload into a dot folder of the outbox, checks every file
// there as the library will see it, and only then renames them into the
// outbox (maps first, so a .MOT never waits there without its .MAP).
void queue_upload(api &a, const std::string &station, const httplib::Request &req, httplib::Response &res) {
    const context &ctx = a.ctx;
    const int64_t limit = ctx.cfg.http.upload_limit;
    std::vector<const httplib::MultipartFormData *> parts;
    for (const auto &[field, part] : req.files)
        if (field == "file") parts.push_back(&part);
    if (parts.empty())
        return reply_error(res, 400, "no file: send multipart/form-data with one or more parts named 'file'");
    if (parts.size() > MAX_FILES_PER_UPLOAD)
        return reply_error(res, 400, "at most " + std::to_string(MAX_FILES_PER_UPLOAD) + " files per upload");
    int64_t total = 0;
    std::set<std::string> names;
    for (const auto *p : parts) {
        if (std::string why = queue_name_problem(p->filename); !why.empty()) return reply_error(res, 400, why);
        if (!names.insert(p->filename).second) return reply_error(res, 400, "'" + p->filename + "' is in the upload twice");
        total += static_cast<int64_t>(p->content.size());
    }
    if (total > limit)
        return reply_error(res, 413,
                           "the upload holds " + std::to_string(total) + " bytes; the limit is " + std::to_string(limit));

    const std::string outbox = ctx.dirs.outbox(station);
    static std::atomic<uint64_t> uploads{0};
    const std::string staging = outbox + "/.upload-" + std::to_string(getpid()) + "-" + std::to_string(++uploads);
    if (mkdir(staging.c_str(), 0750) != 0) return reply_error(res, 500, std::string("cannot write: ") + strerror(errno));
    struct cleanup {
        std::string dir;
        ~cleanup() { remove_tree(dir); }
    } gone{staging};
    for (const auto *p : parts)
        if (!durable_write(staging + "/" + p->filename, p->content))
            return reply_error(res, 507, "cannot store " + p->filename + ": " + strerror(errno));
    // A .MOT may lean on a .MAP already queued: it is checked beside it.
    std::vector<std::string> borrowed;
    for (const auto *p : parts) {
        if (!is_mot(p->filename)) continue;
        const std::string map = map_name_for(p->filename);
        if (!names.count(map) && exists(outbox + "/" + map) && link((outbox + "/" + map).c_str(), (staging + "/" + map).c_str()) == 0)
            borrowed.push_back(map);
    }
    for (const auto *p : parts)
        if (std::string why = send_problem(staging + "/" + p->filename); !why.empty())
            return reply_error(res, 422, "'" + p->filename + "' cannot be sent: " + why);
    for (const std::string &b : borrowed) unlink((staging + "/" + b).c_str());

    std::vector<const httplib::MultipartFormData *> order;
    for (const auto *p : parts)
        if (is_map_name(p->filename)) order.push_back(p);
    for (const auto *p : parts)
        if (!is_map_name(p->filename)) order.push_back(p);
    json queued = json::array();
    for (const auto *p : order) {
        const std::string from = staging + "/" + p->filename, to = outbox + "/" + p->filename;
        const bool replaced = exists(to);
        std::string sha;
        int64_t size = 0;
        sha256_file(from, sha, size);
        // Over a queued file of that name (not yet taken into a transfer): the newer one goes.
        if (rename(from.c_str(), to.c_str()) != 0)
            return reply_error(res, 500, "cannot queue " + p->filename + ": " + strerror(errno));
        queued.push_back({{"name", p->filename}, {"size", size}, {"sha256", sha}, {"replaced", replaced}});
    }
    sync_dir(outbox);
    const line_entry *line = ctx.cfg.line_of_station(station);
    std::string list;
    for (const auto &q : queued) list += (list.empty() ? "" : ", ") + q["name"].get<std::string>();
    a.ctx.bus.emit("files_queued", line ? line->name : "", station, "queued for " + station + ": " + list,
                   {{"files", queued}});
    if (line)
        if (line_worker *w = a.worker(line->name)) w->wake();
    reply_json(res, 201, {{"station", station}, {"queued", queued}});
}

}  // namespace

void add_action_routes(httplib::Server &s, api &a) {
    s.Post(R"(/api/stations/([^/]+)/outbox)", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1];
        if (!a.ctx.state.has_station(id)) return reply_error(res, 404, "no station '" + id + "'");
        if (!req.is_multipart_form_data())
            return reply_error(res, 415, "send the files as multipart/form-data, each in a part named 'file'");
        queue_upload(a, id, req, res);
    });

    s.Delete(R"(/api/stations/([^/]+)/outbox/([^/]+))", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1], name = req.matches[2];
        if (!a.ctx.state.has_station(id)) return reply_error(res, 404, "no station '" + id + "'");
        if (std::string why = queue_name_problem(name); !why.empty()) return reply_error(res, 400, why);
        const std::string path = a.ctx.dirs.outbox(id) + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (exists(a.ctx.dirs.sending(id) + "/" + name))
                return reply_error(res, 409, "'" + name + "' is being sent to " + id + " now");
            return reply_error(res, 404, "'" + name + "' is not queued for " + id);
        }
        if (unlink(path.c_str()) != 0) return reply_error(res, 500, std::string("cannot remove: ") + strerror(errno));
        sync_dir(a.ctx.dirs.outbox(id));
        const line_entry *line = a.ctx.cfg.line_of_station(id);
        a.ctx.bus.emit("file_dequeued", line ? line->name : "", id, name + " taken out of " + id + "'s outbox");
        res.status = 204;
    });

    s.Post(R"(/api/stations/([^/]+)/disconnect)", [&a](const httplib::Request &req, httplib::Response &res) {
        const std::string id = req.matches[1];
        const line_entry *line = a.ctx.cfg.line_of_station(id);
        if (!line) return reply_error(res, 404, "no station '" + id + "'");
        line_worker *w = a.worker(line->name);
        std::string status;
        a.ctx.state.with_line(line->name, [&](line_state &l) { status = l.status; });
        if (!w || status != "up")
            return reply_error(res, 409, "line " + line->name + " is " + status + ": a disconnect needs the line up");
        w->disconnect(id);
        reply_json(res, 202, {{"station", id}, {"line", line->name}, {"queued", true},
                              {"note", "carried out between exchanges; the outcome comes as an event"}});
    });

    for (const char *action : {"pause", "resume"}) {
        const bool pause = std::string(action) == "pause";
        s.Post(std::string(R"(/api/lines/([^/]+)/)") + action, [&a, pause](const httplib::Request &req, httplib::Response &res) {
            const std::string name = req.matches[1];
            line_worker *w = a.worker(name);
            if (!w) return reply_error(res, 404, "no line '" + name + "'");
            if (pause) w->pause();
            else w->resume();
            reply_json(res, 202, {{"line", name}, {"paused", pause}});
        });
    }
}

}  // namespace tvk::collector
