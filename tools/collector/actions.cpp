/*
 * Carries out two requests for a station, queueing files to send and disconnecting it, and reports
 * each outcome as an HTTP status with a reason or a JSON body. Both first look up the station's
 * line in the configuration. Queueing goes through the outbox on disk, announces the files on the
 * event bus and then wakes the line's worker; a disconnect is handed straight to the worker, which
 * must exist and whose line must be up.
 */
#include "tools/collector/actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "tools/collector/names.h"
#include "tools/collector/sha256.h"

namespace tvk::collector {

namespace {

action_result refused(int status, std::string why) { return {status, std::move(why), json::object()}; }

// Goes one level deep: rmdir fails on a directory that still holds anything, such as a subfolder.
void remove_tree(const std::string &dir) {
    for (const std::string &name : regular_files(dir, true)) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace

line_worker *actions::worker(const std::string &line) const {
    for (auto &w : workers_)
        if (w->name() == line) return w.get();
    return nullptr;
}

// Writes the files into a dot folder of the outbox, checks every file there
// as the library will see it, and only then renames them into the outbox
// (maps first, so a .MOT never waits there without its .MAP).
action_result actions::queue(const std::string &station, const std::vector<upload_file> &files, int64_t limit) {
    const line_entry *line = ctx_.cfg.line_of_station(station);
    if (!line) return refused(404, "no station '" + station + "'");
    if (files.empty()) return refused(400, "no file to queue");
    if (files.size() > MAX_FILES_PER_UPLOAD)
        return refused(400, "at most " + std::to_string(MAX_FILES_PER_UPLOAD) + " files at once");
    int64_t total = 0;
    std::set<std::string> names;
    // The names and the total are checked before anything touches the disk, so these refusals
    // leave no trace.
    for (const upload_file &f : files) {
        if (std::string why = queue_name_problem(f.name); !why.empty()) return refused(400, why);
        if (!names.insert(f.name).second) return refused(400, "'" + f.name + "' is in the upload twice");
        total += static_cast<int64_t>(f.content.size());
    }
    if (total > limit)
        return refused(413, "the upload holds " + std::to_string(total) + " bytes; the limit is " + std::to_string(limit));

    const std::string outbox = ctx_.dirs.outbox(station);
    static std::atomic<uint64_t> uploads{0};
    // The process id and the atomic counter keep uploads running at once in separate folders.
    // Lying inside the outbox, the folder allows rename() and link(), which do not work across
    // file systems.
    const std::string staging = outbox + "/.upload-" + std::to_string(getpid()) + "-" + std::to_string(++uploads);
    if (mkdir(staging.c_str(), 0750) != 0) return refused(500, std::string("cannot write: ") + strerror(errno));
    // Its destructor clears the staging folder on each return from here on, refusals and success
    // alike.
    struct cleanup {
        std::string dir;
        ~cleanup() { remove_tree(dir); }
    } gone{staging};
    for (const upload_file &f : files)
        if (!durable_write(staging + "/" + f.name, f.content))
            return refused(507, "cannot store " + f.name + ": " + strerror(errno));
    // A .MOT may lean on a .MAP already queued: it is checked beside it.
    std::vector<std::string> borrowed;
    for (const upload_file &f : files) {
        if (!is_mot(f.name)) continue;
        const std::string map = map_name_for(f.name);
        // A map that came with the upload takes precedence over the queued one. The hard link puts
        // the queued map beside the .MOT without copying it.
        if (!names.count(map) && exists(outbox + "/" + map) &&
            link((outbox + "/" + map).c_str(), (staging + "/" + map).c_str()) == 0)
            borrowed.push_back(map);
    }
    for (const upload_file &f : files)
        if (std::string why = send_problem(staging + "/" + f.name); !why.empty())
            return refused(422, "'" + f.name + "' cannot be sent: " + why);
    // Removes just the extra link; the map queued in the outbox stays.
    for (const std::string &b : borrowed) unlink((staging + "/" + b).c_str());

    std::vector<const upload_file *> order;
    for (const upload_file &f : files)
        if (is_map_name(f.name)) order.push_back(&f);
    for (const upload_file &f : files)
        if (!is_map_name(f.name)) order.push_back(&f);
    json queued = json::array();
    for (const upload_file *f : order) {
        const std::string from = staging + "/" + f->name, to = outbox + "/" + f->name;
        // Has to be asked before the rename, after which the name exists in either case.
        const bool replaced = exists(to);
        std::string sha;
        int64_t size = 0;
        // Hashed under the staging name, which the rename takes away.
        sha256_file(from, sha, size);
        // Over a queued file of that name (not yet taken into a transfer): the newer one goes.
        if (rename(from.c_str(), to.c_str()) != 0)
            return refused(500, "cannot queue " + f->name + ": " + strerror(errno));
        queued.push_back({{"name", f->name}, {"size", size}, {"sha256", sha}, {"replaced", replaced}});
    }
    sync_dir(outbox);
    std::string list;
    for (const auto &q : queued) list += (list.empty() ? "" : ", ") + q["name"].get<std::string>();
    ctx_.bus.emit("files_queued", line->name, station, "queued for " + station + ": " + list, {{"files", queued}});
    // Woken last, when the files are in place under their final names.
    if (line_worker *w = worker(line->name)) w->wake();
    return {201, "", {{"station", station}, {"queued", queued}}};
}

action_result actions::disconnect(const std::string &station, disconnect_done done) {
    const line_entry *line = ctx_.cfg.line_of_station(station);
    if (!line) return refused(404, "no station '" + station + "'");
    line_worker *w = worker(line->name);
    std::string status;
    // The status is copied out inside the callback, so the test below works on one consistent
    // value.
    ctx_.state.with_line(line->name, [&](line_state &l) { status = l.status; });
    if (!w || status != "up")
        return refused(409, "line " + line->name + " is " + status + ": a disconnect needs the line up");
    w->disconnect(station, std::move(done));
    // 202 says the request was handed over, not that the station has been disconnected; the
    // outcome is left to `done`, which the refusals above do not call.
    return {202, "", {{"station", station}, {"line", line->name}, {"queued", true}}};
}

}  // namespace tvk::collector
