#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tarvik32.h"
#include "tools/common/fs.h"
#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/local_file.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"

namespace tvk::tool {

namespace {

namespace fs = std::filesystem;

// File count and total from a poll of the station where they were not given.
bool ask_station(const options &o, long long &count, long long &bytes, report &fail) {
    const std::string &id = o.stations[0];
    recv_result none;
    none.station = id;
    std::vector<station_record> answered;
    int32_t r = poll_stations({id}, answered);
    if (r < 0) {
        fail = render(failure(r, "recv: poll of " + id, "poll", ""), none);
        return false;
    }
    if (answered.empty()) {
        if (count < 0) {
            fail = render(plain_failure(EXIT_FAILED, "recv: station " + id +
                                                         " did not answer the poll (give --count to skip the poll)"),
                          none);
            return false;
        }
        bytes = 0;
        return true;
    }
    const tvk_cinf &c = answered[0].cinf;
    if (c.reply_form != 0 && count < 0) {
        fail = render(plain_failure(EXIT_USAGE, "recv: station " + id +
                                                    " answers with the short reply and reports no file count; give --count"),
                      none);
        return false;
    }
    if (count < 0) count = c.file_count;
    if (bytes < 0) bytes = c.reply_form == 0 ? c.total_bytes : 0;
    return true;
}

// The target directory exists only once a file arrives in it: the folders
// made for the receive are removed again when they stay empty.
class target_dir {
public:
    bool make(const std::string &dir, std::error_code &ec) {
        for (fs::path p = fs::absolute(fs::path(dir), ec); !ec && !p.empty() && !fs::exists(p, ec);
             p = p.parent_path()) {
            made_.push_back(p);
            if (p == p.parent_path()) break;
        }
        return make_dirs(dir, ec);
    }
    void remove_if_empty() {
        std::error_code ec;
        for (const fs::path &p : made_)  // deepest first
            if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
    }

private:
    std::vector<fs::path> made_;
};

struct arrivals {
    std::vector<file_entry> kept;  // written by this receive
    std::vector<std::string> lost;  // begun (named in progress) but not kept
};

// Which files arrived: the names of the progress messages whose file is new
// or changed, else (no progress: no total) whatever changed in the directory.
arrivals arrived(const std::string &dir, const dir_snapshot &before) {
    dir_snapshot after = snapshot(dir);
    auto changed = [&](const std::string &name) {
        auto a = after.find(name);
        if (a == after.end()) return false;
        auto b = before.find(name);
        return b == before.end() || b->second != a->second;
    };
    arrivals out;
    std::vector<std::string> names = g_progress.files_seen;
    if (names.empty())
        for (const auto &entry : after)
            if (changed(entry.first)) names.push_back(entry.first);
    for (const std::string &n : names) {
        if (!changed(n)) {
            out.lost.push_back(n);
            continue;
        }
        out.kept.push_back({n, after.at(n).first});
    }
    return out;
}

std::string files_named(const std::vector<file_entry> &files) {
    std::vector<std::string> names;
    for (const file_entry &f : files) names.push_back(f.name);
    return join(names, ", ");
}

// The station holds other than the --count files asked for: the receive
// request carries no count, so a station offers every file it holds. After
// the last file asked for the host awaits the end of the transfer, and a
// station that offers one more (its next header) breaks off the exchange
// (a protocol error; the files asked for are kept). A station that has
// fewer ends the transfer with DLE EOT where the next header was due.
void explain_count_mismatch(outcome &out, const recv_result &res, long long count, const std::string &current,
                            bool none_lost) {
    const bool last_is_kept =
        current.empty() || std::any_of(res.files.begin(), res.files.end(),
                                       [&](const file_entry &f) { return f.name == current; });
    if (!none_lost || !last_is_kept || out.exit_code != EXIT_FAILED) return;
    const long long kept = static_cast<long long>(res.files.size());
    std::string cause;
    if (out.error_word == TVK_ERR_PROTO && kept == count && kept > 0) {
        cause = format("%lld file%s arrived whole (%s); then the station went on instead of ending the transfer: "
                       "it holds more than the %lld file%s asked for (a receive without --count takes them all)",
                       kept, kept == 1 ? "" : "s", files_named(res.files).c_str(), count, count == 1 ? "" : "s");
    } else if (out.error_word == TVK_ERR_PEEREOT && kept < count) {
        cause = kept == 0 ? format("the station ended the transfer at once: it has none of the %lld file%s asked "
                                   "for",
                                   count, count == 1 ? "" : "s")
                          : format("%lld of %lld files arrived whole (%s); then the station ended the transfer: it "
                                   "had no more than %lld file%s to send",
                                   kept, count, files_named(res.files).c_str(), kept, kept == 1 ? "" : "s");
    } else {
        return;
    }
    out.causes = {cause};
    out.message = "recv from " + res.station + ": " + cause;
}

}  // namespace

report run_recv(const options &o) {
    recv_result res;
    res.station = o.stations[0];
    long long count = o.count, bytes = o.bytes;
    if (count < 0 || bytes < 0) {
        report fail;
        if (!ask_station(o, count, bytes, fail)) return fail;
    }
    if (count <= 0) {
        res.shown = extent::nothing_to_do;
        return render(plain_failure(EXIT_NOTHING, "recv: station " + res.station + " has no files to send"), res);
    }
    res.dir = o.dir.empty() ? std::string(".") : o.dir;
    target_dir target;
    std::error_code ec;
    if (!target.make(res.dir, ec)) {
        target.remove_if_empty();
        return render(plain_failure(EXIT_FAILED, "recv: cannot create the directory " + res.dir + ": " + ec.message()),
                      res);
    }
    dir_snapshot before = snapshot(res.dir);
    tvk_rcvprm prm{};
    id_to_raw(res.station, prm.station_id);
    prm.file_count = static_cast<int32_t>(count);
    prm.total_bytes = static_cast<int32_t>(bytes);
    g_progress.total = prm.total_bytes;
    if (!o.json && !o.quiet)
        printf("receiving %lld file%s (%lld bytes) from %s into %s\n", count, count == 1 ? "" : "s", bytes,
               res.station.c_str(), res.dir.c_str());
    fflush(stdout);
    errno = 0;
    int32_t r = tvk_filerecv(res.dir.c_str(), &prm);
    const int saved_errno = errno;  // where the library left the cause of a local failure
    pump_after_call();
    end_progress_line();
    arrivals got = arrived(res.dir, before);
    res.files = got.kept;
    // The file a failure concerns: the ones begun and not kept (an abandoned
    // file is followed by the next one, so the library's current name is
    // the last file, not the lost one).
    const std::string current = current_file_name();
    std::string file = got.lost.empty() ? current : join(got.lost, ", ");
    outcome out;
    if (r != 0) {
        const uint32_t word = static_cast<uint32_t>(tvk_geterrinf());
        std::string reason;  // looked for while the directory is still there
        if (word & TVK_ERR_FOPEN)
            reason = receive_file_problem(res.dir, got.lost.empty() ? current : got.lost.back(), saved_errno,
                                          (word & TVK_ERR_FREAD) != 0);
        out = failure(r, "recv from " + res.station, "recv", file, reason);
        explain_count_mismatch(out, res, count, current, got.lost.empty());
    }
    if (got.kept.empty()) target.remove_if_empty();
    out.library_result = r;
    res.notes = progress_notes("the station's announced total");
    res.shown = extent::done;
    res.count = count;
    res.bytes = bytes;
    res.complete = r == 0;
    return render(std::move(out), res);
}

}  // namespace tvk::tool
