/*
 * Turns what a command did into a report: an outcome, JSON fields, text for stdout and notes.
 * failure() and plain_failure() build the outcome, and the render() overload for the command's
 * result record moves it in unchanged and derives the fields and text from that record. Nothing is
 * printed here. The record's own flags (shown, complete, info, all) decide how much appears, not
 * the exit code. failure() reads the library's error word and the stop request at the moment it is
 * called, so it belongs right after the failed library call.
 */
#include "tools/tarvik/report.h"

#include "tools/common/usage.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

namespace {

const char *plural(long long n) { return n == 1 ? "" : "s"; }

// Tests each error bit on its own, so one word can give several causes, in the fixed order of the
// tests. Bits not tested here add nothing, and the result may be empty; failure() then falls back
// to the result number.
std::vector<std::string> causes_of(uint32_t word, const std::string &command, const std::string &file,
                                   const std::string &file_reason) {
    std::vector<std::string> out;
    // The suffix for causes that concern a file: "A.MOT" with the reason "disk full" gives "
    // (A.MOT): disk full". Without a name only the reason remains, and without either it is empty.
    std::string f = file.empty() ? std::string() : " (" + file + ")";
    if (!file_reason.empty()) f += ": " + file_reason;
    if (word & TVK_ERR_LINEGONE) out.push_back("the line is gone (device closed or hung up)");
    if (word & TVK_ERR_NORESP) out.push_back("the station stopped answering");
    if (word & TVK_ERR_PROTO)
        out.push_back("protocol error: retries used up, a frame out of sequence or an unexpected answer");
    if (word & TVK_ERR_PEEREOT) out.push_back("the station ended the exchange (DLE EOT)");
    // On a receive the two bits together mean one thing, a failed write, so the pair is tested
    // before the single bits; otherwise it would be reported as a failed create plus a failed
    // read. For other commands both bits stay separate causes.
    if ((word & TVK_ERR_FOPEN) && (word & TVK_ERR_FREAD) && command == "recv") {
        out.push_back("a received block could not be written to the file" + f);
    } else {
        if (word & TVK_ERR_FOPEN) {
            if (command == "recv")
                out.push_back("the file could not be created" + f);
            else
                out.push_back("the file could not be opened" + f +
                              ": missing, unreadable, not an 8.3 name, a .MOT without its .MAP, "
                              "or a CONFIG.VQX that does not start with CONFIG.VQX");
        }
        if (word & TVK_ERR_FREAD) out.push_back("the file could not be read or converted" + f);
    }
    if (word & TVK_ERR_PEERABORT) out.push_back("the station abandoned the file" + f);
    return out;
}

const char *status_name(send_status s) {
    switch (s) {
    case send_status::sent: return "sent";
    case send_status::failed: return "failed";
    case send_status::not_sent: return "not sent";
    case send_status::refused: return "refused";
    }
    // Reached only by a value outside the enum. As the switch has no default, a compiler can warn
    // when a new enumerator is not handled.
    return "?";
}

json file_json(const file_entry &e, const std::string &path) {
    return {{"name", e.name}, {"path", path}, {"bytes", e.size}};
}

// The line byte count appears only when it is known (not negative) and differs from the file size:
// a size of 1000 with 400 on the line adds " (400 on the line, converted)". A null status leaves
// the last column out.
std::string file_line(const file_entry &e, const std::string &path, const char *status = nullptr,
                      long long line_bytes = -1) {
    std::string s = format("  %-40s %10lld bytes", path.c_str(), e.size);
    if (line_bytes >= 0 && line_bytes != e.size) s += format(" (%lld on the line, converted)", line_bytes);
    return (status ? s + "  " + status : s) + "\n";
}

// The reply form by the one name the tool gives it: the full reply (0x21:
// status, kind, file count, total bytes) or the short one (0x22: status and
// kind only; reply_form 255 when the station set its flag 0x20).
const char *reply_name(const tvk_cinf &c) { return c.reply_form == 0 ? "full" : "short"; }

// Every station gets the same keys, whether it answered or not, so a reader of the JSON can rely
// on them. Null marks what is unknown: everything but the id for a silent station, the file count
// and total for a short reply, and flag20 for a full one.
json station_json(const std::string &id, const station_record *s) {
    if (!s)
        return {{"id", id},          {"answered", false},   {"status", nullptr}, {"kind", nullptr},
                {"file_count", nullptr}, {"total_bytes", nullptr}, {"reply", nullptr}, {"flag20", nullptr}};
    const tvk_cinf &c = s->cinf;
    const bool full = c.reply_form == 0;
    return {{"id", id},
            {"answered", true},
            {"status", c.status},
            {"kind", c.kind},
            {"file_count", full ? json(c.file_count) : json(nullptr)},
            {"total_bytes", full ? json(c.total_bytes) : json(nullptr)},
            {"reply", reply_name(c)},
            {"flag20", full ? json(nullptr) : json(c.reply_form == 255)}};
}

// Returns the first match, or null for a station that did not answer. The pointer refers into the
// vector and holds only while that vector lives unchanged.
const station_record *find(const std::vector<station_record> &v, const std::string &id) {
    for (const station_record &s : v)
        if (s.id == id) return &s;
    return nullptr;
}

std::string poll_text(const poll_result &r) {
    std::string s = format("polled %zu station%s: %zu answered\n", r.polled.size(), plural(static_cast<long long>(r.polled.size())),
                           r.answered.size());
    // Walks the stations polled, not those that answered, so silent ones are listed too and the
    // order is that of the request.
    for (const std::string &id : r.polled) {
        const station_record *rec = find(r.answered, id);
        if (!rec)
            s += format("  %-6s  no answer\n", id.c_str());
        else if (rec->cinf.reply_form == 0)
            s += format("  %-6s  answered  status %d, %d file%s, %d bytes\n", id.c_str(), rec->cinf.status,
                        rec->cinf.file_count, plural(rec->cinf.file_count), rec->cinf.total_bytes);
        else
            s += format("  %-6s  answered  status %d (short reply%s)\n", id.c_str(), rec->cinf.status,
                        rec->cinf.reply_form == 255 ? ", flag 0x20" : "");
    }
    return s;
}

std::string info_text(const poll_result &r) {
    std::string s = format("%-6s  %6s  %4s  %5s  %10s  %s\n", "ID", "STATUS", "KIND", "FILES", "BYTES", "REPLY");
    for (const std::string &id : r.polled) {
        const station_record *st = find(r.answered, id);
        if (!st) {
            s += format("%-6s  (no answer)\n", id.c_str());
            continue;
        }
        const tvk_cinf &c = st->cinf;
        // The short reply prints "-" as a string in the same widths, 5 and 10, as the numbers of
        // the full reply, which keeps the columns aligned under the header. A width changed in one
        // format must change in all three.
        if (c.reply_form == 0)
            s += format("%-6s  %6d  %4d  %5d  %10d  full\n", id.c_str(), c.status, c.kind, c.file_count, c.total_bytes);
        else
            s += format("%-6s  %6d  %4d  %5s  %10s  short%s\n", id.c_str(), c.status, c.kind, "-", "-",
                        c.reply_form == 255 ? ", flag 0x20" : "");
    }
    return s;
}

}  // namespace

outcome failure(int32_t r, const std::string &what, const std::string &command, const std::string &file,
                const std::string &file_reason) {
    outcome o;
    o.library_result = r;
    o.error_word = static_cast<uint32_t>(tvk_geterrinf());
    o.causes = causes_of(o.error_word, command, file, file_reason);
    // A stop wins over whatever the library reported, and the request is checked besides the
    // result because the call may have returned another code. The causes stay in the outcome, but
    // the message says only "stopped".
    if (r == TVK_STOPPED || stop_requested()) {
        o.exit_code = EXIT_STOPPED;
        o.message = what + ": stopped";
    } else {
        o.exit_code = EXIT_FAILED;
        o.message = what + ": " + (o.causes.empty() ? format("failed (result %d)", r) : join(o.causes, "; "));
    }
    return o;
}

// For failures the tool finds itself: the library result and error word stay 0 and the causes stay
// empty, so the message alone explains them.
outcome plain_failure(int exit_code, const std::string &message) {
    outcome o;
    o.exit_code = exit_code;
    o.message = message;
    return o;
}

report render(outcome out, const poll_result &r) {
    // The fields start as an empty object because the assignments below dereference the optional.
    // The info flag changes only the text; the JSON is the same for both forms.
    report rep{std::move(out), json::object(), r.info ? info_text(r) : poll_text(r), {}};
    json stations = json::array();
    for (const std::string &id : r.polled) stations.push_back(station_json(id, find(r.answered, id)));
    (*rep.fields)["polled"] = r.polled;
    (*rep.fields)["answered"] = r.answered.size();
    (*rep.fields)["stations"] = stations;
    return rep;
}

// Unless the receive was carried out, the report holds just the station and an empty file list,
// with no text.
report render(outcome out, const recv_result &r) {
    report rep{std::move(out), json{{"station", r.station}, {"files", json::array()}}, "", {}};
    if (r.shown == extent::done) {
        json files = json::array();
        for (const file_entry &e : r.files) files.push_back(file_json(e, path_join(r.dir, e.name)));
        rep.fields = json{{"station", r.station}, {"dir", r.dir},   {"count", r.count},
                          {"bytes", r.bytes},     {"files", files}, {"notes", r.notes}};
        rep.notes = r.notes;
        // A complete receive gets its heading even with no files; an incomplete one says "kept"
        // instead of "received" and is listed only if something was kept.
        if (!r.files.empty() || r.complete) {  // no empty list after a failure
            rep.text = format("%s %zu file%s from %s:\n", r.complete ? "received" : "kept", r.files.size(),
                              plural(static_cast<long long>(r.files.size())), r.station.c_str());
            for (const file_entry &e : r.files) rep.text += file_line(e, path_join(r.dir, e.name));
        }
    }
    return rep;
}

// The fields grow with how far the send got: a bare stub when there was nothing to do, files and
// notes when it was refused, and the announced count, bytes and kind as well once it was carried
// out.
report render(outcome out, const send_result &r) {
    report rep{std::move(out), json{{"station", r.station}, {"pattern", r.pattern}, {"files", json::array()}}, "", {}};
    if (r.shown == extent::none || r.shown == extent::nothing_to_do) return rep;
    json files = json::array();
    size_t sent = 0;
    for (const sent_file &f : r.files) {
        // The directory and name are joined without a separator, unlike in the receive report, so
        // the directory must be empty or already end with one.
        json j = file_json(f.file, r.dir + f.file.name);
        j["line_bytes"] = f.line_bytes >= 0 ? json(f.line_bytes) : json(nullptr);
        j["status"] = status_name(f.status);
        if (f.status == send_status::refused) j["cause"] = f.cause;
        files.push_back(j);
        // The comparison adds 1 for a file that was sent and 0 for any other status.
        sent += f.status == send_status::sent;
    }
    (*rep.fields)["files"] = files;
    (*rep.fields)["notes"] = r.notes;
    rep.notes = r.notes;
    if (r.shown == extent::refused) return rep;  // nothing went out; the causes say why
    (*rep.fields)["count"] = r.count;
    (*rep.fields)["bytes"] = r.bytes;
    (*rep.fields)["kind"] = r.kind;
    if (r.complete) {
        rep.text = format("sent %zu file%s to %s:\n", sent, plural(static_cast<long long>(sent)), r.station.c_str());
        for (const sent_file &f : r.files) rep.text += file_line(f.file, r.dir + f.file.name, nullptr, f.line_bytes);
    } else {
        // After an incomplete send the plural follows the total, as in "sent 1 of 3 files", and
        // each line carries its status; a complete send needs none.
        rep.text = format("sent %zu of %zu file%s to %s:\n", sent, r.files.size(),
                          plural(static_cast<long long>(r.files.size())), r.station.c_str());
        for (const sent_file &f : r.files)
            rep.text += file_line(f.file, r.dir + f.file.name, status_name(f.status), f.line_bytes);
    }
    return rep;
}

report render(outcome out, const disconnect_result &r) {
    report rep{std::move(out), json{{"all", r.all}, {"stations", json::array()}}, "", {}};
    if (!r.shown) return rep;
    json stations = json::array();
    for (const disconnect_outcome &s : r.stations)
        stations.push_back({{"id", s.id},
                            {"disconnected", s.disconnected},
                            {"sent", s.tried},
                            {"result", s.result},
                            {"error_word", s.error_word},
                            {"causes", s.causes}});
    (*rep.fields)["stations"] = stations;
    // A disconnect to all stations gives a single line of text, with no result per station; the
    // JSON above still carries whatever records exist.
    if (r.all) {
        rep.text = "disconnect sent to all stations (******)\n";
        return rep;
    }
    // The order of the tests matters: a station not tried has no causes and a default result of 0,
    // and without its own branch it would read "result 0" as if the library had answered.
    for (const disconnect_outcome &s : r.stations) {
        if (s.disconnected)
            rep.text += s.id + " disconnected\n";
        else if (!s.tried)
            rep.text += s.id + " not disconnected: not tried (stopped)\n";
        else
            rep.text += s.id + " not disconnected: " + (s.causes.empty() ? format("result %d", s.result)
                                                                            : join(s.causes, "; ")) + "\n";
    }
    return rep;
}

}  // namespace tvk::tool
