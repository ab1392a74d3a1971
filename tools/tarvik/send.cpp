#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tarvik32.h"
#include "tools/common/names.h"
#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"
#include "tools/tarvik/send_check.h"
#include "tools/tarvik/send_list.h"

namespace tvk::tool {

namespace {

// Every file about to be sent, checked as the library would prepare it:
// its bytes on the line, and the reason for each one that cannot be sent
// (a failure naming all of them; nothing is sent then).
bool refuse_unsendable(const std::string &dir, std::vector<sent_file> &files, outcome &out) {
    std::vector<std::string> reasons;
    for (sent_file &f : files) {
        const file_check c = check_file_to_send(dir + f.file.name);
        f.line_bytes = c.line_bytes;
        if (c.problem.empty()) continue;
        f.status = send_status::refused;
        f.cause = c.problem;
        reasons.push_back("send: '" + dir + f.file.name + "': " + c.problem);
    }
    if (reasons.empty()) return false;
    for (sent_file &f : files)
        if (f.status != send_status::refused) f.status = send_status::not_sent;
    if (reasons.size() == 1) {
        out = plain_failure(EXIT_FAILED, reasons[0]);
    } else {
        out = plain_failure(EXIT_FAILED, format("send: %zu of %zu files cannot be sent; nothing was sent",
                                                reasons.size(), files.size()));
        out.details = reasons;
    }
    out.causes = reasons;
    return true;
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
    res.pattern = o.pattern;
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
    for (size_t i = 0; i < count; ++i) res.files.push_back({matches[i], send_status::sent, -1, {}});
    res.dir = dir;
    outcome refused;
    if (refuse_unsendable(dir, res.files, refused)) {
        res.shown = extent::refused;
        return render(std::move(refused), res);
    }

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
    if (!o.json && !o.quiet) {
        printf("sending %zu file%s (%lld bytes) to %s\n", count, count == 1 ? "" : "s", bytes, res.station.c_str());
        // A .MOT goes on the line converted: its header and the progress
        // count the text, the station gets the (shorter) record stream.
        for (const sent_file &f : res.files)
            if (is_mot_name(f.file.name))
                printf("  %s: %lld bytes of S-record text go on the line as %lld bytes of converted records\n",
                       f.file.name.c_str(), f.file.size, f.line_bytes);
    }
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
        if ((out.error_word & TVK_ERR_FOPEN) && !name.empty())
            if (std::string why = check_file_to_send(dir + name).problem; !why.empty()) {
                out.causes = {"'" + name + "': " + why};
                out.message = "send to " + res.station + ": " + out.causes[0];
            }
        mark_statuses(res.files, name);
    }
    out.library_result = r;
    std::vector<std::string> notes = progress_notes("the announced total");
    res.notes.insert(res.notes.end(), notes.begin(), notes.end());
    res.shown = extent::done;
    res.count = static_cast<long long>(count);
    res.bytes = bytes;
    res.kind = o.kind;
    res.complete = r == 0;
    return render(std::move(out), res);
}

}  // namespace tvk::tool
