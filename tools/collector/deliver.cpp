/*
 * Carries a station's files from its outbox over the line and on to the sent or failed folder, or
 * back again. deliver_outbox stages the files by rename, journals a row for each, makes one
 * library call per file and lets judge_send turn the result into a state. settle_sending then
 * reads the rows back from the journal and moves the files by their state, at the end of a
 * transfer as after a crash. The two share the journal and not their memory, so a state has to be
 * written there before settling starts.
 */
#include "tools/collector/deliver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "tools/collector/clock.h"
#include "tools/collector/crash_points.h"
#include "tools/collector/names.h"
#include "tools/collector/sha256.h"
#include "transfer/block_reader.h"
#include "transfer/send_walk.h"

namespace tvk::collector {

namespace {

constexpr const char *IN_DOUBT_ADVICE =
    "its last block may have reached the station, so it is not sent again by itself: queue it again to send it";

// Returns the modification time in milliseconds and fills size. A failed stat gives -1 and leaves
// size as it was; callers take that as a file that has gone since the listing.
int64_t mtime_ms(const std::string &path, int64_t &size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    size = st.st_size;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Regular files of the outbox that have not changed for the settle time.
std::vector<std::string> ready_files(const context &ctx, const std::string &station, int32_t kind) {
    const std::string dir = ctx.dirs.outbox(station);
    const int64_t now = now_ms();
    std::vector<std::string> out;
    std::set<std::string> names;
    for (const std::string &name : regular_files(dir)) {
        int64_t size = 0;
        const int64_t m = mtime_ms(dir + "/" + name, size);
        // With a settle time of 5000 ms, a file changed 3 s ago waits for a later call. A time
        // stamp in the future gives a negative age and waits as well.
        if (m < 0 || now - m < ctx.cfg.settle_ms) continue;
        names.insert(name);
    }
    for (const std::string &name : names) {
        // A map file that does not go on the line (kind 15) waits for its .MOT.
        if (kind == 15 && is_map_name(name)) {
            // Only settled names are searched, so a map also waits while its .MOT is still being
            // written. The pair matches through map_name_for or by an equal stem, as PROG.MAP and
            // PROG.MOT do.
            bool has_mot = false;
            for (const std::string &n : names)
                if (is_mot(n) && (map_name_for(n) == name || n.substr(0, n.size() - 4) == name.substr(0, name.size() - 4)))
                    has_mot = true;
            if (!has_mot) continue;
        }
        out.push_back(name);
    }
    return out;
}

// The files as the library's send would hand them over, in its order.
std::vector<std::string> library_order(const std::string &dir, int32_t kind) {
    std::vector<std::string> out;
    const std::string pattern = dir + "/*";
    auto w = std::make_unique<tvk::send_walk>();
    tvk::walk_start(*w, tvk::fs::system_calls, pattern.c_str(), kind);
    for (;;) {
        const tvk::walk_step step = tvk::walk_next(*w);
        // A skipped entry moves on to the next one; a step that is neither skipped nor a file ends
        // the list with what was found so far.
        if (step == tvk::walk_step::skipped) continue;
        if (step != tvk::walk_step::file) break;
        out.push_back(w->name);
    }
    tvk::walk_close(*w);
    return out;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// These words are stored as the row's state, and announce, destination and settle_sending compare
// against them literally. A change here has to be made there too, and rows already journaled keep
// the old word.
const char *verdict_name(send_verdict v) {
    switch (v) {
    case send_verdict::sent: return "sent";
    case send_verdict::failed: return "failed";
    case send_verdict::in_doubt: return "in_doubt";
    case send_verdict::returned: return "returned";
    }
    return "?";
}

json send_json(const send_row &r) {
    return {{"id", r.id},         {"line", r.line},       {"station", r.station}, {"name", r.name},
            {"size", r.size},     {"sha256", r.sha256},   {"state", r.state},     {"attempts", r.attempts},
            {"cause", r.cause},   {"transfer", r.transfer}, {"path", r.path}};
}

void announce(context &ctx, const send_row &r) {
    const std::string who = r.name + " to " + r.station;
    // A state without a branch here, such as "sending", emits nothing. "replaced" goes out as
    // file_failed, as its file also ends in the failed folder.
    if (r.state == "sent")
        ctx.bus.emit("file_sent", r.line, r.station, r.name + " sent (" + std::to_string(r.size) + " bytes)", send_json(r));
    else if (r.state == "failed")
        ctx.bus.emit("file_failed", r.line, r.station, who + " failed: " + r.cause, send_json(r));
    else if (r.state == "in_doubt")
        ctx.bus.emit("file_in_doubt", r.line, r.station, who + " is in doubt: " + r.cause, send_json(r));
    else if (r.state == "returned")
        ctx.bus.emit("file_returned", r.line, r.station,
                     who + " goes back to the outbox" + (r.cause.empty() ? "" : " (" + r.cause + ")"), send_json(r));
    else if (r.state == "replaced")
        ctx.bus.emit("file_failed", r.line, r.station, who + ": " + r.cause, send_json(r));
}

// Where a row's file goes, by its state (a companion by its .MOT's).
std::string destination(context &ctx, const send_row &r, const std::string &state) {
    // A companion row can arrive with finished_at still 0, so the present time is used for its
    // stamp.
    const std::string stamped = file_stamp(r.finished_at ? r.finished_at : now_ms()) + "_" + r.name;
    if (state == "sent") {
        const std::string dir = ctx.dirs.sent(r.station);
        return dir + "/" + free_name(dir, stamped, std::to_string(r.id));
    }
    // A returned file keeps its plain name, without a stamp, so that a later transfer takes it up
    // under the same name and finds its earlier attempts.
    if (state == "returned") return ctx.dirs.outbox(r.station) + "/" + r.name;
    const std::string dir = ctx.dirs.failed(r.station);
    return dir + "/" + free_name(dir, stamped, std::to_string(r.id));
}

// Takes the file of one row out of .sending. state_for_place only chooses the folder and may
// differ from r.state, as it does for a companion that follows its .MOT.
void move_row(context &ctx, send_row &r, const std::string &state_for_place) {
    const std::string staged = ctx.dirs.sending(r.station) + "/" + r.name;
    // An empty path means that no destination was chosen yet. After a restart the journaled one is
    // used again, so a new time stamp cannot give the same file a second destination.
    if (r.path.empty()) {
        std::string dest = destination(ctx, r, state_for_place);
        if (state_for_place == "returned" && exists(dest)) {
            // A newer file of that name was queued meanwhile: it wins.
            r.state = r.companion_of ? r.state : "replaced";
            r.cause = "a newer file of this name was queued while it waited; the newer one is sent";
            r.finished_at = now_ms();
            // The older file is kept under a stamped name in the failed folder, so the newer one
            // in the outbox is not overwritten.
            dest = destination(ctx, r, "failed");
            if (!r.companion_of) announce(ctx, r);
        }
        r.path = relative_to_data(ctx, dest);
        ctx.db.update_send(r);  // the destination is journaled before the move
    }
    const std::string target = ctx.dirs.root() + "/" + r.path;
    // When the staged file is gone, an earlier run stopped between the rename and the update
    // below; then only the moved flag is left to record.
    if (exists(staged)) {
        while (!durable_move(staged, target)) {
            if (errno != EEXIST) {
                ctx.bus.emit("move_failed", r.line, r.station,
                             "cannot move " + r.name + " out of .sending: " + strerror(errno), send_json(r));
                // The row keeps moved unset and the file stays in .sending, where the next
                // deliver_outbox with ready files tries to settle it before staging others.
                return;
            }
            const std::string dir = target.substr(0, target.rfind('/'));
            r.path = relative_to_data(ctx, dir + "/" + free_name(dir, base_name(target), std::to_string(r.id)));
            ctx.db.update_send(r);
            if (exists(ctx.dirs.root() + "/" + r.path)) return;
        }
    }
    crash_point("send.after_move");
    r.moved = true;
    ctx.db.update_send(r);
}

}  // namespace

// The order of the tests matters: proof of delivery comes first, then the doubt about the last
// block, and only then the reasons to fail or repeat.
send_verdict judge_send(int32_t result, uint32_t error_word, bool acked_by_progress, bool last_block_possible,
                        int attempts, int max_attempts) {
    if (result == TVK_OK) return send_verdict::sent;
    if (result == TVK_STOPPED) {
        // Has to come before the flag: last_block_possible is normally set by the time the last
        // block is acknowledged, so the other order would put a delivered file in doubt.
        if (acked_by_progress) return send_verdict::sent;
        return last_block_possible ? send_verdict::in_doubt : send_verdict::returned;
    }
    if (result == TVK_BAD_ARGUMENT) return send_verdict::failed;  // the file was gone from .sending
    // Once the last block may have left, neither a read error nor an attempt still open may lead
    // to a second delivery, so this stands ahead of both.
    if (last_block_possible) return send_verdict::in_doubt;
    if (error_word & (TVK_ERR_FOPEN | TVK_ERR_FREAD)) return send_verdict::failed;
    // attempts includes the present call: with a limit of 3, the second line failure returns the
    // file and the third one fails it.
    return attempts >= max_attempts ? send_verdict::failed : send_verdict::returned;
}

// Answers true whenever it cannot tell. A needless true costs a person a new queueing, while a
// wrong false could let a file be delivered twice.
bool next_block_may_be_last(const std::string &name, int64_t size, int64_t done, const std::string &text) {
    const int64_t left = size - done;
    if (is_mot(name)) return true;
    if (is_config_name(name)) {
        // One block is one line (or a piece of one): the next one cannot be
        // the last while a line end lies before the file's last byte.
        if (done < 0 || static_cast<size_t>(size) != text.size()) return true;
        // For the four bytes "A\nB\n", done = 0 finds the line end at index 1 and gives false. At
        // done = 2 only the line end in the last byte is left, which the loop does not look at, so
        // the answer is true.
        for (int64_t i = done; i + 1 < size; ++i)
            if (text[static_cast<size_t>(i)] == '\n') return false;
        return true;
    }
    // A file of 5000 bytes has 2952 left after the first block, which gives false, and 904 left
    // after the second, which gives true. An empty file gives true at once.
    return left <= tvk::SEND_BLOCK_SIZE;
}

outbox_summary look_at_outbox(const context &ctx, const std::string &station) {
    outbox_summary s;
    const std::string dir = ctx.dirs.outbox(station);
    // Files that ready_files would still hold back, unsettled ones or maps without their .MOT, are
    // counted too, so this can be more than the next transfer takes.
    for (const std::string &name : regular_files(dir)) {
        int64_t size = 0;
        if (mtime_ms(dir + "/" + name, size) < 0) continue;
        ++s.files;
        s.bytes += size;
    }
    return s;
}

// Can be run again after a stop at any step: a row whose destination is journaled keeps it, and a
// file already gone from .sending is only marked as moved. after_crash changes nothing but the
// wording of the causes.
void settle_sending(context &ctx, const std::string &station, bool after_crash) {
    std::vector<send_row> rows = ctx.db.open_sends(station);
    std::set<std::string> journaled;
    // Files first, then the .MAP companions, which follow their .MOT.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const send_row &a, const send_row &b) { return !a.companion_of && b.companion_of; });
    for (send_row &r : rows) {
        journaled.insert(r.name);
        std::string place = r.state;
        if (r.companion_of) {
            // Thanks to the sort, a .MOT among these rows has been settled and written by now, so
            // the lookup also sees a "replaced" that move_row has just set. A .MOT without a row,
            // or still "sending", sends its map back to the outbox.
            auto mot = ctx.db.send(r.companion_of);
            place = mot ? mot->state : "returned";
            if (place == "sending") place = "returned";
        } else if (r.state == "sending") {
            // The collector stopped while this file's transfer ran.
            r.finished_at = now_ms();
            // Both flags were journaled ahead of what they stand for. A binary file of 5000 bytes
            // stopped after its first block goes back to the outbox; once progress has reported
            // 4096 bytes, it is in doubt.
            if (r.handed && r.last_block_possible) {
                r.state = "in_doubt";
                r.cause = std::string(after_crash ? "the collector stopped" : "the transfer ended") +
                          " while it was being sent; " + IN_DOUBT_ADVICE;
            } else {
                r.state = "returned";
                r.cause = after_crash ? "the collector stopped before it was sent" : "not sent in this transfer";
            }
            ctx.db.update_send(r);
            announce(ctx, r);
            place = r.state;
        }
        if (place == "replaced" || place == "in_doubt") place = "failed";
        move_row(ctx, r, place);
    }
    // Files in .sending that the journal does not know (the collector
    // stopped between taking them and journaling them): back to the outbox.
    const std::string sending = ctx.dirs.sending(station);
    for (const std::string &name : regular_files(sending, true)) {
        // A journaled name that is still here belongs to a row whose move failed. It stays for the
        // next settling and is not treated as unknown.
        if (journaled.count(name)) continue;
        const std::string back = ctx.dirs.outbox(station) + "/" + name;
        // A dot file would not be picked up from the outbox again, so for such a name the move
        // back is not even tried.
        if (name[0] == '.' || !durable_move(sending + "/" + name, back)) {
            const std::string dir = ctx.dirs.failed(station);
            durable_move(sending + "/" + name, dir + "/" + free_name(dir, file_stamp(now_ms()) + "_" + name, "x"));
            ctx.bus.emit("file_failed", "", station,
                         name + " could not go back to the outbox (a file of that name is queued): kept in failed/");
        }
    }
}

// Returns 0 without a call on the line when nothing is ready, leftovers block .sending, no file
// could be staged or the journal does not commit.
int deliver_outbox(line_session &s, const std::string &station, int32_t kind) {
    context &ctx = s.ctx;
    const std::vector<std::string> ready = ready_files(ctx, station, kind);
    if (ready.empty()) return 0;
    const std::string outbox = ctx.dirs.outbox(station), sending = ctx.dirs.sending(station);
    // What an earlier transfer left in .sending (a move that failed) goes first.
    if (!regular_files(sending, true).empty()) settle_sending(ctx, station, false);
    // The second listing shows whether the settling worked. New files must not join leftovers,
    // because files in .sending are matched to their rows by name alone.
    if (!regular_files(sending, true).empty()) {
        s.station_problem(station, "files left in " + relative_to_data(ctx, sending) +
                                       " cannot be moved; nothing is sent to this station until they are");
        return 0;
    }

    // The station shows a transfer from here to the end, so that what it
    // holds is never seen as neither queued nor under way.
    transfer_state t;
    t.direction = "send";
    t.files_total = static_cast<int>(ready.size());
    t.started = now_ms();
    ctx.state.with_station(station, [&](station_state &st) { st.transfer = t; });
    // Its destructor runs on each return from here on. At the normal end that is after
    // settle_sending, so the refreshed outbox counts include the files that came back.
    struct clear_transfer {
        context &ctx;
        const std::string &station;
        ~clear_transfer() {
            ctx.state.with_station(station, [&](station_state &st) {
                st.transfer.reset();
                const outbox_summary o = look_at_outbox(ctx, station);
                st.outbox_files = o.files;
                st.outbox_bytes = o.bytes;
            });
            if (auto st = ctx.state.station(station)) ctx.bus.notify("station", st->to_json());
        }
    } done{ctx, station};

    // 1. Taken out of the outbox: an upload of the same name now queues a new file.
    std::vector<std::string> staged;
    // A file that cannot be moved stays in the outbox and takes no part. If the process stops
    // before the commit below, the staged files have no row, and settle_sending puts them back.
    for (const std::string &name : ready)
        if (durable_move(outbox + "/" + name, sending + "/" + name)) staged.push_back(name);
    crash_point("send.after_staging");
    if (staged.empty()) return 0;

    // 2. Journaled, with the library's order and its checks.
    const int64_t transfer = ctx.db.next_transfer_id();
    std::vector<send_row> rows;
    std::set<std::string> sendable;
    for (const std::string &name : staged) {
        send_row r;
        r.line = s.line.name;
        r.station = station;
        r.name = name;
        r.transfer = transfer;
        r.queued_at = now_ms();
        r.state = "sending";
        const std::string path = sending + "/" + name;
        // The first problem found is kept as the cause and the later checks are passed over. A
        // refused file still gets a row, so that settling carries it to the failed folder.
        if (!sha256_file(path, r.sha256, r.size)) r.cause = std::string("cannot be read: ") + strerror(errno);
        if (r.cause.empty()) r.cause = queue_name_problem(name);
        if (r.cause.empty()) r.cause = send_problem(path);
        if (!r.cause.empty()) {
            r.state = "failed";
            r.finished_at = now_ms();
        } else {
            sendable.insert(name);
            // Looked up by name and hash, so the attempts of a file that came back count on in
            // this new row.
            r.attempts = ctx.db.attempts_for(station, name, r.sha256);
        }
        rows.push_back(r);
    }
    std::vector<std::string> order;
    // The walk sees everything in .sending, so refused files are filtered out here. Sendable files
    // it does not return, such as maps of kind 15, are missing from order and get their rows in
    // the second loop below.
    for (const std::string &name : library_order(sending, kind))
        if (sendable.count(name)) order.push_back(name);
    auto row_of = [&](const std::string &name) -> send_row & {
        // The name must come from staged, as a missing one is not checked for. The reference lasts
        // only while rows does not grow, and by now all rows are in it.
        return *std::find_if(rows.begin(), rows.end(), [&](const send_row &r) { return r.name == name; });
    };
    {
        journal::transaction tx(ctx.db);
        int position = 0;
        // Files for the line are added first, because a map in the next loop needs the id of its
        // .MOT for companion_of. That id also marks the rows the next loop has to skip.
        for (const std::string &name : order) {
            send_row &r = row_of(name);
            r.position = position++;
            ctx.db.add_send(r);
        }
        for (send_row &r : rows) {
            if (r.id) continue;
            if (r.state == "sending") {
                // Not on the line itself: a .MOT's map (kind 15) goes with its .MOT.
                for (const std::string &mot : order)
                    if (is_mot(mot) && is_map_name(r.name) &&
                        mot.substr(0, mot.size() - 4) == r.name.substr(0, r.name.size() - 4))
                        r.companion_of = row_of(mot).id;
                // No .MOT of this transfer matches the map, so it has no verdict to follow and
                // goes back to the outbox.
                if (!r.companion_of) {
                    r.state = "returned";
                    r.cause = "its .MOT could not be sent";
                }
            }
            r.position = position++;
            ctx.db.add_send(r);
        }
        if (!tx.commit()) {
            // Nothing journaled: put everything back as it was.
            for (const std::string &name : staged) durable_move(sending + "/" + name, outbox + "/" + name);
            return 0;
        }
    }
    crash_point("send.after_intent");
    // Emitted after the commit, so that each refusal reported here already has its row in the
    // journal.
    for (const send_row &r : rows)
        if (r.state == "failed")
            ctx.bus.emit("file_refused", s.line.name, station, r.name + " to " + station + " refused: " + r.cause,
                         send_json(r));

    // 3. The transfer: one request, then one call per file.
    int64_t total = 0;
    for (const std::string &name : order) total += row_of(name).size;
    // The field has 32 bits with a sign: a total of 3000000000 bytes is above 2147483647 and is
    // announced as -1.
    const int32_t announced = total > INT32_MAX ? -1 : static_cast<int32_t>(total);
    ctx.state.with_station(station, [&](station_state &st) {
        // Refused files and companion maps have dropped out by now, so the count set at the start
        // is corrected to the files meant for the line.
        st.transfer->files_total = static_cast<int>(order.size());
        st.transfer->total = total;
        const outbox_summary o = look_at_outbox(ctx, station);
        st.outbox_files = o.files;
        st.outbox_bytes = o.bytes;
    });
    s.publish_station(station);

    int sent = 0;
    int64_t sent_bytes = 0;
    for (size_t i = 0; i < order.size() && !s.stopping; ++i) {
        send_row &r = row_of(order[i]);
        const std::string path = sending + "/" + r.name;
        // Read once before the call, since the progress callback searches it for line ends at each
        // block.
        const std::string text = is_config_name(r.name) ? read_text(path) : std::string();
        tvk_sndprm prm{};
        put_station_id(prm.station_id, station);
        prm.file_count = static_cast<int32_t>(order.size());
        prm.kind = kind;
        // The first call's total is the one announced; later ones only scale
        // the progress of their own file.
        prm.total_bytes = i == 0 ? announced : static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(r.size, 1), INT32_MAX));
        // Only the first call can have a total of 0 or -1; for later ones the size is kept between
        // 1 and INT32_MAX.
        const bool progress_on = prm.total_bytes != 0 && prm.total_bytes != -1;

        r.handed = true;
        ++r.attempts;
        // Without progress no callback would raise the flag during the call, so the doubt has to
        // be journaled before it starts.
        if (!progress_on || is_mot(r.name))
            r.last_block_possible = true;
        ctx.db.update_send(r);  // the intent of this call, flushed before it starts
        crash_point("send.before_call");

        int callbacks = 0, at_end = 0;
        int64_t last_notice = 0;
        s.on_progress = [&](uint32_t, int32_t done_signed) {
            // The count arrives as a signed number; read as unsigned, -2147483648 becomes
            // 2147483648, so progress stays right past 2 GiB.
            const int64_t done = static_cast<uint32_t>(done_signed);
            ++callbacks;
            if (done >= r.size) ++at_end;
            // The flag only goes from false to true, so a file costs at most one journal write
            // during its transfer.
            if (!r.last_block_possible && next_block_may_be_last(r.name, r.size, done, text)) {
                r.last_block_possible = true;
                ctx.db.update_send(r);  // flushed before the library reads that block
            }
            crash_point("send.progress");
            ctx.state.with_station(station, [&](station_state &st) {
                if (!st.transfer) return;
                st.transfer->file = r.name;
                st.transfer->files_done = static_cast<int>(i);
                // Bytes of the files already sent plus this one's, capped at its size so that the
                // sum does not run past the total.
                st.transfer->done = sent_bytes + std::min<int64_t>(done, r.size);
            });
            s.publish_progress(station, last_notice);
        };
        exchange_record e;
        e.at = now_ms();
        e.station = station;
        const int64_t t0 = monotonic_ms();
        const int32_t res = tvk_line_filesend(s.handle, path.c_str(), &prm);
        e.duration_ms = monotonic_ms() - t0;
        e.result = res;
        e.error_word = static_cast<uint32_t>(tvk_line_geterrinf(s.handle));
        // The callback holds references to locals of this pass of the loop, so it must not outlive
        // the call.
        s.on_progress = nullptr;
        crash_point("send.after_call");

        // Progress at the full size shows that the last block was acknowledged. An empty file is
        // at its end from the first callback, before anything was sent, so it takes a second one
        // to show the same.
        const bool acked = r.size > 0 ? at_end >= 1 : callbacks >= 2;
        const send_verdict v = judge_send(res, e.error_word, acked, r.last_block_possible, r.attempts, ctx.cfg.send_attempts);
        r.state = verdict_name(v);
        r.error_word = e.error_word;
        r.finished_at = now_ms();
        const std::string causes =
            res == TVK_BAD_ARGUMENT ? "the file was no longer in .sending" : causes_text(e.error_word, exchange_kind::send);
        // Comes after judge_send and before the update: attempts raised from 1 to 2 for this call
        // go back to 1 in the journal.
        if (res == TVK_STOPPED && v == send_verdict::returned) --r.attempts;  // a stop is not the file's failure
        if (v == send_verdict::sent) r.cause.clear();
        else if (v == send_verdict::in_doubt)
            r.cause = (res == TVK_STOPPED ? std::string("stopped") : causes.empty() ? "failed" : causes) + "; " + IN_DOUBT_ADVICE;
        else if (v == send_verdict::returned)
            r.cause = res == TVK_STOPPED ? "stopped before it was sent"
                                         : causes + " (attempt " + std::to_string(r.attempts) + " of " +
                                               std::to_string(ctx.cfg.send_attempts) + ")";
        else r.cause = causes.empty() ? "failed" : causes;
        // The verdict is journaled before it is recorded or announced. If the process stops after
        // this, settling only has the move left to do.
        ctx.db.update_send(r);
        crash_point("send.after_result");

        e.bytes = v == send_verdict::sent ? r.size : 0;
        if (v != send_verdict::sent) e.causes = r.cause;
        s.record(e, exchange_kind::send);
        announce(ctx, r);
        if (v == send_verdict::sent) {
            ++sent;
            sent_bytes += r.size;
            ctx.state.with_line(s.line.name, [&](line_state &l) {
                ++l.counters.files_out;
                l.counters.bytes_out += static_cast<uint64_t>(r.size);
            });
            ctx.state.with_station(station, [&](station_state &st) { ++st.files_sent; });
        } else {
            // A returned file counts neither as sent nor as failed, because a later transfer
            // decides about it.
            if (v == send_verdict::failed || v == send_verdict::in_doubt) {
                ctx.state.with_line(s.line.name, [&](line_state &l) { ++l.counters.files_failed; });
                ctx.state.with_station(station, [&](station_state &st) { ++st.files_failed; });
            }
            break;  // the library has closed the transfer
        }
    }
    // What was not handed over goes back to the outbox.
    for (const std::string &name : order) {
        send_row &r = row_of(name);
        // Rows with a call behind them have their verdict already. The others get their exact
        // cause here; left at "sending", they would get the general one from settle_sending.
        if (r.state != "sending" || r.handed) continue;
        r.state = "returned";
        r.cause = s.stopping ? "the collector stopped before it was sent" : "the transfer ended before it";
        r.finished_at = now_ms();
        ctx.db.update_send(r);
    }
    // Must follow the loop above, since a row still "sending" in the journal is judged as
    // interrupted. Companion maps find their place here too, by the state of their .MOT.
    settle_sending(ctx, station, false);
    return sent;
}

}  // namespace tvk::collector
