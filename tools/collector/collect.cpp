/*
 * Takes files from a station into a staging folder, journals them and moves them into the inbox.
 * receive_from clears what an earlier call left, runs the library's receive and hands the folder
 * to store_staged, which finishes journaled moves, removes cut-off files and stores the whole ones
 * one by one. A journal row is committed as "moving" before its file moves and becomes "stored"
 * afterwards, so that after a stop in between, the row and the folder together tell what is left
 * to do.
 */
#include "tools/collector/collect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/collector/clock.h"
#include "tools/collector/crash_points.h"
#include "tools/collector/sha256.h"

namespace tvk::collector {

namespace {

// The whole files of the folder in the order they were completed.
std::vector<std::string> by_completion(const std::string &dir) {
    // Sorted by modification time in nanoseconds, with the name deciding between equal times. A
    // file that stat cannot read is left out and stays in the folder.
    std::vector<std::pair<int64_t, std::string>> found;
    for (const std::string &name : regular_files(dir)) {
        struct stat st {};
        if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
        found.push_back({static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
}

// Moves a journaled file from .receiving to its inbox path, then marks it stored.
bool finish_move(context &ctx, file_row &f, const std::string &staged) {
    // Needs a row already journaled with its path. When the move fails for a reason other than a
    // taken name, the row stays "moving" and the file stays staged, so a later store_staged tries
    // again.
    const std::string target = ctx.dirs.root() + "/" + f.path;
    if (!durable_move(staged, target)) {
        if (errno != EEXIST) {
            ctx.bus.emit("store_failed", f.line, f.station,
                         "cannot move " + f.name + " into the inbox: " + strerror(errno) + " (kept in .receiving)",
                         {{"file", f.id}});
            return false;
        }
        // Something took the name meanwhile: another one, journaled first.
        const std::string dir = ctx.dirs.inbox(f.line, f.station);
        // The new path is journaled before the next try, so that the row names the right place if
        // the process stops straight after the move.
        f.path = relative_to_data(ctx, dir + "/" + free_name(dir, f.name, std::to_string(f.id)));
        ctx.db.set_file_path(f.id, f.path);
        return finish_move(ctx, f, staged);
    }
    crash_point("receive.after_move");
    ctx.db.set_file_state(f.id, "stored");
    f.state = "stored";
    return true;
}

json file_json(const file_row &f) {
    return {{"id", f.id},          {"line", f.line},       {"station", f.station},
            {"name", f.name},      {"size", f.size},       {"sha256", f.sha256},
            {"received_at", iso8601(f.received_at)}, {"path", f.path}};
}

// Journals one whole file of .receiving and moves it into the inbox.
bool store_one(context &ctx, const std::string &line, const std::string &station, const std::string &name,
               const std::string &ack, const station_record &record, const std::string &note) {
    // The result is true only for a file newly in the inbox. An unreadable file, a dropped
    // duplicate, a failed commit and a failed move all give false and leave the counters as they
    // were.
    const std::string staged = ctx.dirs.receiving(line, station) + "/" + name;
    file_row f;
    f.line = line;
    f.station = station;
    f.name = name;
    if (!sha256_file(staged, f.sha256, f.size)) {
        ctx.bus.emit("store_failed", line, station, "cannot read the received " + name + ": " + strerror(errno));
        return false;
    }
    // The same file again from a station that may have missed our
    // acknowledgement of it: it is already collected.
    if (auto last = ctx.db.last_file(line, station);
        last && last->ack == "uncertain" && last->name == name && last->size == f.size && last->sha256 == f.sha256) {
        // The second copy goes before the earlier row is marked certain. In the other order, a
        // stop in between would leave a staged file that no longer matches an uncertain row, and
        // the next run would store it twice.
        unlink(staged.c_str());
        sync_dir(ctx.dirs.receiving(line, station));
        ctx.db.set_file_ack(last->id, "certain", "offered again by the station and dropped");
        ctx.bus.emit("file_duplicate", line, station,
                     name + " arrived again with the same content as file " + std::to_string(last->id) +
                         " (the station had not seen its acknowledgement): kept once",
                     {{"file", last->id}, {"name", name}, {"sha256", f.sha256}});
        return false;
    }
    f.received_at = now_ms();
    f.state = "moving";
    f.ack = ack;
    f.record = record;
    f.note = note;
    {
        journal::transaction tx(ctx.db);
        // Choosing the name takes the row's id, which exists only once the row is added. So the
        // row goes in with an empty path, filled in before the commit.
        f.path = "";
        if (!ctx.db.add_file(f)) return false;
        const std::string dir = ctx.dirs.inbox(line, station);
        f.path = relative_to_data(ctx, dir + "/" + free_name(dir, name, std::to_string(f.id)));
        ctx.db.set_file_path(f.id, f.path);
        // What reports the file must not lose it: staged with its record.
        ctx.bus.stage_file(f, staged);
        if (!tx.commit()) return false;
    }
    ctx.bus.staged();
    crash_point("receive.after_commit");
    if (!finish_move(ctx, f, staged)) return false;
    ctx.state.with_line(line, [&](line_state &l) {
        ++l.counters.files_in;
        l.counters.bytes_in += static_cast<uint64_t>(f.size);
    });
    ctx.state.with_station(station, [&](station_state &s) { ++s.files_received; });
    ctx.bus.emit("file_received", line, station,
                 name + " received (" + std::to_string(f.size) + " bytes" + (note.empty() ? "" : "; " + note) + ")",
                 file_json(f));
    return true;
}

}  // namespace

// Returns how many files this call newly stored; moves finished from before are not counted.
// ack_certain tells whether the receive that brought the files succeeded, and it matters only for
// the last of them.
int store_staged(context &ctx, const std::string &line, const std::string &station, bool ack_certain,
                 const station_record &record, const std::string &note) {
    const std::string dir = ctx.dirs.receiving(line, station);
    // Moves journaled before a crash: finish them.
    for (file_row &f : ctx.db.files_in_state("moving")) {
        // These rows are settled before the folder is listed below, because a file still staged
        // there would be journaled as a new one.
        if (f.line != line || f.station != station) continue;
        const std::string staged = dir + "/" + f.name;
        if (exists(staged)) {
            if (!finish_move(ctx, f, staged)) continue;
        } else {
            // Moved, but its new state was not written.
            ctx.db.set_file_state(f.id, "stored");
        }
        // Its event never went out: the move had not ended.
        ctx.bus.emit("file_received", line, station,
                     f.name + " received (" + std::to_string(f.size) + " bytes; its move into the inbox ended now)",
                     file_json(f));
    }
    // The library's temporary files: a file cut off in the middle.
    for (const std::string &name : regular_files(dir, true)) {
        if (!is_receive_temp_name(name)) continue;
        struct stat st {};
        stat((dir + "/" + name).c_str(), &st);
        unlink((dir + "/" + name).c_str());
        ctx.bus.emit("partial_removed", line, station,
                     "removed a file cut off in the middle of its receive (" + std::to_string(st.st_size) +
                         " bytes; the station still holds it)",
                     {{"bytes", static_cast<int64_t>(st.st_size)}});
    }
    // The order decides which file may be unacknowledged: with ack_certain false and three files,
    // the first two are stored as certain and the third as uncertain, which is the mark the
    // duplicate check in store_one looks for later.
    std::vector<std::string> names = by_completion(dir);
    int stored = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // In a call that failed, the last file kept may not have been acknowledged.
        const bool certain = ack_certain || i + 1 < names.size();
        stored += store_one(ctx, line, station, names[i], certain ? "certain" : "uncertain", record, note);
    }
    if (!names.empty()) sync_dir(dir);
    return stored;
}

// Returns the library's result, or TVK_FAILED without starting a receive when staged files cannot
// be cleared. Files that arrived whole before a failure are stored too.
int32_t receive_from(line_session &s, const poll_answer &a) {
    context &ctx = s.ctx;
    const std::string dir = ctx.dirs.receiving(s.line.name, a.id);
    const station_record rec{a.record.status, a.record.kind, a.record.file_count, a.record.total_bytes};
    // A file left in .receiving (one that could not be moved into the inbox)
    // would be replaced by a new file of its name: none is received until
    // it is taken in.
    store_staged(ctx, s.line.name, a.id, false, rec, "");
    if (!regular_files(dir).empty()) {
        s.station_problem(a.id, "files left in " + relative_to_data(ctx, dir) +
                                    " cannot be moved into the inbox; nothing is received from this station until they are");
        return TVK_FAILED;
    }

    tvk_rcvprm prm{};
    memcpy(prm.station_id, a.record.station_id, 6);
    prm.file_count = a.record.file_count;
    prm.total_bytes = a.record.total_bytes;

    transfer_state t;
    t.direction = "receive";
    t.files_total = a.record.file_count;
    t.total = a.record.total_bytes > 0 ? a.record.total_bytes : 0;
    t.started = now_ms();
    ctx.state.with_station(a.id, [&](station_state &st) { st.transfer = t; });
    s.publish_station(a.id);

    char name[256];
    int64_t bytes = 0, last_notice = 0;
    // The callback holds references to locals of this function, so it must be cleared before they
    // go out of scope; that is done right after the receive.
    s.on_progress = [&](uint32_t, int32_t done) {
        // The count comes as a signed 32-bit number and is read as unsigned, so -2147483648
        // becomes 2147483648. The last value seen ends up as the bytes of the exchange record.
        bytes = static_cast<uint32_t>(done);
        tvk_line_getcomfname(s.handle, name);
        crash_point("receive.progress");
        ctx.state.with_station(a.id, [&](station_state &st) {
            if (!st.transfer) return;
            // A change of name means that the previous file is finished; the first name only fills
            // the empty field. With files A, B and C, files_done is 2 while C arrives.
            if (st.transfer->file != name && !st.transfer->file.empty()) ++st.transfer->files_done;
            st.transfer->file = name;
            st.transfer->done = static_cast<uint32_t>(done);
        });
        s.publish_progress(a.id, last_notice);
    };
    exchange_record e;
    e.at = now_ms();
    e.station = a.id;
    const int64_t t0 = monotonic_ms();
    const int32_t r = tvk_line_filerecv(s.handle, dir.c_str(), &prm);
    e.duration_ms = monotonic_ms() - t0;
    e.result = r;
    e.error_word = static_cast<uint32_t>(tvk_line_geterrinf(s.handle));
    s.on_progress = nullptr;
    crash_point("receive.after_call");

    // Taken after the first store_staged, so that the difference counts only files stored from
    // this receive. Leftovers taken in before it and dropped duplicates are not included.
    const int64_t before = ctx.state.station(a.id) ? ctx.state.station(a.id)->files_received : 0;
    store_staged(ctx, s.line.name, a.id, r == 0, rec, "");
    const int64_t after = ctx.state.station(a.id) ? ctx.state.station(a.id)->files_received : 0;
    e.bytes = bytes;
    if (r != 0)
        e.causes = causes_text(e.error_word, exchange_kind::receive);
    s.record(e, exchange_kind::receive);
    ctx.state.with_station(a.id, [&](station_state &st) { st.transfer.reset(); });
    // A receive that ended with TVK_STOPPED is recorded like the others but raises no failure
    // event.
    if (r != 0 && r != TVK_STOPPED)
        ctx.bus.emit("receive_failed", s.line.name, a.id,
                     "receive from " + a.id + " failed: " + (e.causes.empty() ? "no cause given" : e.causes) +
                         " (" + std::to_string(after - before) + " of " + std::to_string(a.record.file_count) +
                         " files arrived whole)",
                     {{"result", r}, {"error_word", e.error_word}, {"files_stored", after - before}});
    s.publish_station(a.id);
    return r;
}

}  // namespace tvk::collector
