#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tarvik32.h"
#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"
#include "tools/tarvik/send_check.h"
#include "tools/tarvik/send_list.h"

namespace tvk::tool {

namespace {

// The first problem among the files about to be sent, as a failure; nothing is sent then.
bool refuse_unsendable(const std::string &dir, const std::vector<sent_file> &files, outcome &out) {
    for (const sent_file &f : files) {
        std::string why = send_problem(dir + f.file.name, f.file.name);
        if (!why.empty()) {
            out = plain_failure(EXIT_FAILED, "send: '" + dir + f.file.name + "': " + why);
            return true;
        }
    }
    return false;
}

// After a failed send: the file the library stopped at failed, the ones
// before it went out, the ones after it were not sent.
void mark_statuses(std::vector<sent_file> &files, const std::string &failed_name) {
    bool past = false;
    for (sent_file &f : files) {
        if (past) f.status = send_status::not_sent;
        else if (f.file.name == failed_name) {
            f.status = send_status::failed;
            past = true;
        }
    }
    if (!past)  // the failure came before any file (the request) or after the last
        for (sent_file &f : files) f.status = send_status::not_sent;
}

}  // namespace

report run_send(const options &o) {
    send_result res;
    res.station = o.stations[0];
    const std::string pattern = library_pattern(o.pattern);
    if (pattern.size() > LIBRARY_PATH_MAX)
        return render(plain_failure(EXIT_FAILED, format("send: the pattern is %zu characters long; the library takes "
                                                        "at most %zu",
                                                        pattern.size(), LIBRARY_PATH_MAX)),
                      res);
    send_listing listing = list_send_files(pattern, o.kind);
    const std::string dir = listing.directory;
    std::error_code ec;
    std::filesystem::directory_iterator probe(std::filesystem::path(dir.empty() ? "." : dir), ec);
    if (ec || !listing.ok)
        return render(plain_failure(EXIT_FAILED, "send: cannot read the directory '" + (dir.empty() ? "." : dir) +
                                                     "' of '" + o.pattern +
                                                     "': " + (ec ? ec.message() : std::string("the search failed"))),
                      res);
    const std::vector<file_entry> &matches = listing.files;
    if (matches.empty()) {
        res.shown = extent::nothing_to_do;
        return render(plain_failure(EXIT_NOTHING, "send: no file matches '" + o.pattern + "'"), res);
    }
    // A count above the matches would leave the transfer open at the station
    // (no closing EOT): only what matches is announced and sent.
    size_t count = matches.size();
    if (o.count > 0 && static_cast<size_t>(o.count) < count) count = static_cast<size_t>(o.count);
    if (o.count > 0 && static_cast<size_t>(o.count) > matches.size())
        res.notes.push_back(format("--count %lld, but only %zu file%s match%s '%s': %zu announced and sent", o.count,
                                   matches.size(), matches.size() == 1 ? "" : "s", matches.size() == 1 ? "es" : "",
                                   o.pattern.c_str(), matches.size()));
    for (size_t i = 0; i < count; ++i) res.files.push_back({matches[i], send_status::sent});
    outcome refused;
    if (refuse_unsendable(dir, res.files, refused)) return render(std::move(refused), send_result{});

    long long bytes = o.bytes;
    if (bytes < 0) {
        bytes = 0;
        for (const sent_file &f : res.files) bytes += f.file.size;
        if (bytes > 0x7FFFFFFF) bytes = -1;  // beyond the 32-bit announcement: no progress
    }
    tvk_sndprm prm{};
    id_to_raw(res.station, prm.station_id);
    prm.file_count = static_cast<int32_t>(count);
    prm.total_bytes = static_cast<int32_t>(bytes);
    prm.kind = o.kind;
    g_progress.total = prm.total_bytes;
    if (!o.json && !o.quiet)
        printf("sending %zu file%s (%lld bytes) to %s\n", count, count == 1 ? "" : "s", bytes, res.station.c_str());
    fflush(stdout);
    int32_t r = tvk_filesend(pattern.c_str(), &prm);
    pump_after_call();
    end_progress_line();
    outcome out;
    if (r == TVK_BAD_ARGUMENT) {
        out = plain_failure(EXIT_FAILED, "send: the library's search found no file for '" + o.pattern + "'");
        mark_statuses(res.files, "");
    } else if (r != 0) {
        std::string name = current_file_name();
        out = failure(r, "send to " + res.station, "send", name);
        // The library's "could not be opened" has several causes; name the one that applies.
        if (out.error_word & TVK_ERR_FOPEN)
            if (std::string why = send_problem(dir + name, name); !why.empty() && !name.empty()) {
                out.causes = {"'" + name + "': " + why};
                out.message = "send to " + res.station + ": " + out.causes[0];
            }
        mark_statuses(res.files, name);
    }
    out.library_result = r;
    std::vector<std::string> notes = progress_notes("the announced total");
    res.notes.insert(res.notes.end(), notes.begin(), notes.end());
    res.shown = extent::done;
    res.pattern = o.pattern;
    res.dir = dir;
    res.count = static_cast<long long>(count);
    res.bytes = bytes;
    res.kind = o.kind;
    res.complete = r == 0;
    return render(std::move(out), res);
}

}  // namespace tvk::tool
