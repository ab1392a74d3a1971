/*
 * Polls a line's stations in ring order and turns the outcome into station state, counters,
 * journal rows and events. round() repeats call() until the ring is covered, and call() sorts the
 * stations into those heard and those missed. note_answer() and note_missed() then update the
 * shared state first, and write to the journal and the bus only when a station comes online or
 * goes offline. The ring position outlives a round, so the next one goes on where the last call
 * stopped.
 */
#include "tools/collector/poll_round.h"

#include <algorithm>
#include <set>

#include "tools/collector/clock.h"

namespace tvk::collector {

constexpr int32_t MAX_ANSWERS = 16;  // the most a polling call takes

bool poll_ring::round(const std::function<bool(const std::vector<poll_answer> &)> &answered) {
    const int count = static_cast<int>(s_.line.stations.size());
    int polled = 0;
    // A line without stations never enters the loop, which also keeps call() from dividing by a
    // count of zero.
    while (polled < count && !s_.stopping) {
        std::vector<poll_answer> answers;
        int n = 0;
        const bool ok = call(answers, n);
        polled += n;
        // Answers are handed on even when the call failed, before the failure is returned, so what
        // was heard is not lost.
        if (!answers.empty() && !answered(answers)) return ok;
        if (!ok || s_.line_gone) return false;
    }
    return true;
}

bool poll_ring::call(std::vector<poll_answer> &answers, int &polled) {
    const int count = static_cast<int>(s_.line.stations.size());
    const int32_t start = position_ > count ? 1 : position_;
    int32_t position = start;
    const int32_t max = std::min<int32_t>(MAX_ANSWERS, count);
    exchange_record e;
    // Wall clock for the journal's timestamp, monotonic clock for the duration, so that a clock
    // adjustment cannot distort it.
    e.at = now_ms();
    const int64_t t0 = monotonic_ms();
    const int32_t r = tvk_line_polling(s_.handle, &position, max);
    e.duration_ms = monotonic_ms() - t0;
    e.result = r;
    e.error_word = static_cast<uint32_t>(tvk_line_geterrinf(s_.handle));

    std::set<std::string> heard;
    tvk_cinf info{};
    // Records stay readable after a failed or stopped call too.
    for (int32_t k = tvk_line_getcinffirst(s_.handle, &info); k == TVK_OK; k = tvk_line_getcinfnext(s_.handle, &info)) {
        poll_answer a{station_id_of(info.station_id), info};
        heard.insert(a.id);
        answers.push_back(a);
    }
    // The ring positions this call covered: from start up to (not including)
    // where it stopped; all of them when it came round. A failed call stopped
    // at the station whose exchange failed, which is not a missed poll.
    int span = (position - start + count) % count;
    // With 4 stations, start 3 and position 2 the span is (2 - 3 + 4) % 4 = 3: stations 3, 4 and
    // 1. Position equal to start gives 0, which means a full circle after success but no station
    // covered after a failure.
    if (r >= 0 && span == 0) span = count;
    // A stopped call says nothing of who would have answered.
    const int missed_span = r == TVK_STOPPED ? 0 : span;
    // Positions count from 1 and the vector from 0: start 3, i 2 and 4 stations give index (3 - 1
    // + 2) % 4 = 0, the first station.
    for (int i = 0; i < missed_span; ++i) {
        const std::string &id = s_.line.stations[static_cast<size_t>((start - 1 + i) % count)].id;
        if (!heard.count(id)) note_missed(id);
    }
    for (const poll_answer &a : answers) note_answer(a);
    position_ = position;
    polled = span == 0 ? 1 : span;  // a failed first poll still moves the round on

    // Counts span and not polled, so a failed first poll adds 0 here although it moves the round
    // on by 1.
    s_.ctx.state.with_line(s_.line.name, [&](line_state &l) {
        l.counters.polls += static_cast<uint64_t>(span);
        l.counters.answers += answers.size();
    });
    if (r != TVK_STOPPED) s_.record(e, exchange_kind::poll);
    return r >= 0;
}

void poll_ring::note_answer(const poll_answer &a) {
    const int64_t now = now_ms();
    bool changed = false, came = false;
    station_record rec{a.record.status, a.record.kind, a.record.file_count, a.record.total_bytes};
    s_.ctx.state.with_station(a.id, [&](station_state &s) {
        // Compared with true so that a station whose state is not known yet counts as coming
        // online too.
        came = s.online != true;
        changed = came || !s.record_known || s.record.status != rec.status || s.record.kind != rec.kind ||
                  s.record.file_count != rec.file_count || s.record.total_bytes != rec.total_bytes;
        s.online = true;
        s.missed = 0;
        s.last_seen = now;
        s.record = rec;
        s.reply_form = a.record.reply_form;
        s.record_known = true;
    });
    if (came) {
        s_.ctx.db.save_station(s_.line.name, a.id, true, now, rec);
        s_.ctx.bus.emit("station_online", s_.line.name, a.id, a.id + " is online",
                        {{"status", rec.status}, {"kind", rec.kind}, {"files_waiting", rec.file_count}});
    }
    // A newer last_seen alone does not publish; the record or the online state must have changed.
    if (changed) s_.publish_station(a.id);
}

void poll_ring::note_missed(const std::string &id) {
    bool went = false;
    int missed = 0;
    int64_t last_seen = 0;
    station_record rec;
    s_.ctx.state.with_station(id, [&](station_state &s) {
        missed = ++s.missed;
        // Fires once per outage. With offline_after at 3, misses 1 and 2 only count, the third
        // turns the station offline, and later ones find online already false.
        if (s.online != false && s.missed >= s_.line.offline_after) {
            went = true;
            s.online = false;
        }
        last_seen = s.last_seen;
        rec = s.record;
    });
    if (!went) return;
    s_.ctx.db.save_station(s_.line.name, id, false, last_seen, rec);
    s_.ctx.bus.emit("station_offline", s_.line.name, id,
                    id + " is offline (" + std::to_string(missed) + " polls without an answer)",
                    {{"missed_polls", missed}, {"last_seen", last_seen ? json(iso8601(last_seen)) : json(nullptr)}});
    s_.publish_station(id);
}

}  // namespace tvk::collector
