#include <cstdio>
#include <system_error>

#include "tarvik32.h"
#include "tools/common/fs.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"

namespace tvk::tool {

namespace {

// File count and total from a poll of the station where they were not given.
bool ask_station(const options &o, long long &count, long long &bytes, report &fail) {
    const std::string &id = o.stations[0];
    std::vector<station_record> answered;
    int32_t r = poll_stations({id}, answered);
    if (r < 0) {
        fail = render(failure(r, "recv: poll of " + id, "poll", ""), recv_result{});
        return false;
    }
    if (answered.empty()) {
        if (count < 0) {
            fail = render(plain_failure(EXIT_FAILED, "recv: station " + id +
                                                         " did not answer the poll (give --count to skip the poll)"),
                          recv_result{});
            return false;
        }
        bytes = 0;
        return true;
    }
    const tvk_cinf &c = answered[0].cinf;
    if (c.reply_form != 0 && count < 0) {
        fail = render(plain_failure(EXIT_USAGE, "recv: station " + id +
                                                    " answers with the short reply and reports no file count; give --count"),
                      recv_result{});
        return false;
    }
    if (count < 0) count = c.file_count;
    if (bytes < 0) bytes = c.reply_form == 0 ? c.total_bytes : 0;
    return true;
}

// Which files arrived: names from the progress messages, else what changed in the directory.
std::vector<file_entry> arrived(const std::string &dir, const dir_snapshot &before) {
    std::vector<std::string> names = g_progress.files_seen;
    if (names.empty()) {
        for (const auto &[name, meta] : snapshot(dir)) {
            auto it = before.find(name);
            if (it == before.end() || it->second != meta) names.push_back(name);
        }
    }
    std::vector<file_entry> got;
    for (const std::string &n : names) {
        file_entry e;
        e.name = n;
        if (file_size(path_join(dir, n), e.size)) got.push_back(e);
    }
    return got;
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
    std::error_code ec;
    if (!make_dirs(res.dir, ec))
        return render(plain_failure(EXIT_FAILED, "recv: cannot create the directory " + res.dir + ": " + ec.message()),
                      recv_result{});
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
    int32_t r = tvk_filerecv(res.dir.c_str(), &prm);
    pump_after_call();
    end_progress_line();
    res.files = arrived(res.dir, before);
    outcome out = r == 0 ? outcome{} : failure(r, "recv from " + res.station, "recv", current_file_name());
    out.library_result = r;
    res.shown = extent::done;
    res.count = count;
    res.bytes = bytes;
    res.complete = r == 0;
    return render(std::move(out), res);
}

}  // namespace tvk::tool
