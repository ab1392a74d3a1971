#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarvik32.h"
#include "tools/common/names.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"

namespace tvk::tool {

report run_send(const options &o) {
    send_result res;
    res.station = o.stations[0];
    std::vector<file_entry> matches;
    if (!list_matches(o.pattern, o.kind, matches))
        return render(plain_failure(EXIT_NOTHING,
                                    "send: cannot read the directory of '" + o.pattern + "': " + strerror(errno)),
                      res);
    if (matches.empty()) {
        res.shown = extent::nothing_to_do;
        return render(plain_failure(EXIT_NOTHING, "send: no file matches '" + o.pattern + "'"), res);
    }
    for (const file_entry &e : matches)
        if (!is_8_3(e.name))
            return render(plain_failure(EXIT_FAILED, "send: '" + e.name +
                                                         "' is not an 8.3 name (up to 8 characters, a dot, up to 3); rename it"),
                          send_result{});
    long long count = o.count > 0 ? o.count : static_cast<long long>(matches.size());
    long long bytes = o.bytes;
    if (bytes < 0) {
        bytes = 0;
        for (size_t i = 0; i < matches.size() && static_cast<long long>(i) < count; ++i) bytes += matches[i].size;
        if (bytes > 0x7FFFFFFF) bytes = -1;  // beyond the 32-bit announcement: no progress
    }
    tvk_sndprm prm{};
    id_to_raw(res.station, prm.station_id);
    prm.file_count = static_cast<int32_t>(count);
    prm.total_bytes = static_cast<int32_t>(bytes);
    prm.kind = o.kind;
    g_progress.total = prm.total_bytes;
    if (!o.json && !o.quiet)
        printf("sending %lld file%s (%lld bytes) to %s\n", count, count == 1 ? "" : "s", bytes, res.station.c_str());
    fflush(stdout);
    int32_t r = tvk_filesend(o.pattern.c_str(), &prm);
    pump_after_call();
    end_progress_line();
    outcome out;
    if (r == TVK_BAD_ARGUMENT)
        out = plain_failure(EXIT_NOTHING, "send: no file matches '" + o.pattern + "'");
    else if (r != 0)
        out = failure(r, "send to " + res.station, "send", current_file_name());
    out.library_result = r;
    res.shown = extent::done;
    res.pattern = o.pattern;
    res.dir = directory_part(o.pattern);
    res.count = count;
    res.bytes = bytes;
    res.kind = o.kind;
    res.complete = r == 0;
    res.files = matches;
    return render(std::move(out), res);
}

}  // namespace tvk::tool
