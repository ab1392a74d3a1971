#include <cstring>

#include "tarvik32.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"

namespace tvk::tool {

namespace {

std::string id_of(const uint8_t *raw) {
    std::string s;
    for (int i = 0; i < 6 && raw[i]; ++i) s += static_cast<char>(raw[i]);
    return s;
}

}  // namespace

void id_to_raw(const std::string &id, uint8_t *raw) {
    memset(raw, 0, 6);
    memcpy(raw, id.data(), id.size() < 6 ? id.size() : 6);
}

std::string current_file_name() {
    char name[256] = {0};
    tvk_getcomfname(name);
    name[255] = 0;
    return name;
}

int32_t poll_stations(const std::vector<std::string> &ids, std::vector<station_record> &answered) {
    tvk_idtblclr();
    for (const std::string &id : ids) tvk_idtbladd(id.c_str());
    const int32_t n = static_cast<int32_t>(ids.size());
    int32_t position = 1;
    int32_t polled = 0;  // stations polled so far, counted along the ring
    std::vector<bool> seen(ids.size(), false);
    while (polled < n) {
        // A call ends after max answers or when the ring has come round; the
        // last call asks only for as many answers as stations are left.
        const int32_t left = n - polled;
        const int32_t max = left < 16 ? left : 16;
        const int32_t start = position;
        int32_t r = tvk_polling(&position, max);
        pump_after_call();
        if (r < 0 && r != TVK_FAILED && r != TVK_STOPPED) return r;
        tvk_cinf rec;
        for (int32_t got = tvk_getcinffirst(&rec); got == 0; got = tvk_getcinfnext(&rec)) {
            std::string id = id_of(rec.station_id);
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id && !seen[i]) {
                    seen[i] = true;
                    answered.push_back({id, rec});
                    break;
                }
        }
        if (r < 0) return r;
        if (r < max) break;  // the ring came round: every station was polled
        polled += (position - start + n) % n;
        if (position == start) break;
    }
    return static_cast<int32_t>(answered.size());
}

report run_poll(const options &o, bool info) {
    poll_result res;
    res.info = info;
    res.polled = o.stations;
    int32_t r = poll_stations(o.stations, res.answered);
    outcome out;
    if (r < 0)
        out = failure(r, "poll", "poll", "");
    else if (res.answered.empty())
        out = plain_failure(EXIT_NOTHING, "poll: no station answered");
    return render(std::move(out), res);
}

}  // namespace tvk::tool
