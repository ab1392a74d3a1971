#include "tools/tarvik/report.h"

#include "tools/common/usage.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

namespace {

const char *plural(long long n) { return n == 1 ? "" : "s"; }

std::vector<std::string> causes_of(uint32_t word, const std::string &command, const std::string &file) {
    std::vector<std::string> out;
    std::string f = file.empty() ? std::string() : " (" + file + ")";
    if (word & TVK_ERR_LINEGONE) out.push_back("the line is gone (device closed or hung up)");
    if (word & TVK_ERR_NORESP) out.push_back("the station stopped answering");
    if (word & TVK_ERR_PROTO)
        out.push_back("protocol error: retries used up, a frame out of sequence or an unexpected answer");
    if (word & TVK_ERR_PEEREOT) out.push_back("the station ended the exchange (DLE EOT)");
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
    }
    return "?";
}

json file_json(const file_entry &e, const std::string &path) {
    return {{"name", e.name}, {"path", path}, {"bytes", e.size}};
}

std::string file_line(const file_entry &e, const std::string &path, const char *status = nullptr) {
    std::string s = format("  %-40s %10lld bytes", path.c_str(), e.size);
    return (status ? s + "  " + status : s) + "\n";
}

json station_json(const station_record &s) {
    return {{"id", s.id},
            {"status", s.cinf.status},
            {"kind", s.cinf.kind},
            {"file_count", s.cinf.file_count},
            {"total_bytes", s.cinf.total_bytes},
            {"reply_form", s.cinf.reply_form}};
}

const station_record *find(const std::vector<station_record> &v, const std::string &id) {
    for (const station_record &s : v)
        if (s.id == id) return &s;
    return nullptr;
}

std::string poll_text(const poll_result &r) {
    std::string s = format("polled %zu station%s: %zu answered\n", r.polled.size(), plural(static_cast<long long>(r.polled.size())),
                           r.answered.size());
    for (const std::string &id : r.polled) {
        const station_record *rec = find(r.answered, id);
        if (!rec)
            s += format("  %-6s  no answer\n", id.c_str());
        else if (rec->cinf.reply_form == 0)
            s += format("  %-6s  answered  status %d, %d file%s, %d bytes\n", id.c_str(), rec->cinf.status,
                        rec->cinf.file_count, plural(rec->cinf.file_count), rec->cinf.total_bytes);
        else
            s += format("  %-6s  answered  status %d (short reply)\n", id.c_str(), rec->cinf.status);
    }
    return s;
}

std::string info_text(const poll_result &r) {
    std::string s = format("%-6s  %6s  %4s  %5s  %10s  %s\n", "ID", "STATUS", "KIND", "FILES", "BYTES", "REPLY");
    for (const station_record &st : r.answered) {
        const tvk_cinf &c = st.cinf;
        if (c.reply_form == 0)
            s += format("%-6s  %6d  %4d  %5d  %10d  0x21 (full)\n", st.id.c_str(), c.status, c.kind, c.file_count,
                        c.total_bytes);
        else
            s += format("%-6s  %6d  %4d  %5s  %10s  0x22 (short, form %d)\n", st.id.c_str(), c.status, c.kind, "-", "-",
                        c.reply_form);
    }
    for (const std::string &id : r.polled)
        if (!find(r.answered, id)) s += format("%-6s  (no answer)\n", id.c_str());
    return s;
}

}  // namespace

outcome failure(int32_t r, const std::string &what, const std::string &command, const std::string &file) {
    outcome o;
    o.library_result = r;
    o.error_word = static_cast<uint32_t>(tvk_geterrinf());
    o.causes = causes_of(o.error_word, command, file);
    if (r == TVK_STOPPED || stop_requested()) {
        o.exit_code = EXIT_STOPPED;
        o.message = what + ": stopped";
    } else {
        o.exit_code = EXIT_FAILED;
        o.message = what + ": " + (o.causes.empty() ? format("failed (result %d)", r) : join(o.causes, "; "));
    }
    return o;
}

outcome plain_failure(int exit_code, const std::string &message) {
    outcome o;
    o.exit_code = exit_code;
    o.message = message;
    return o;
}

report render(outcome out, const poll_result &r) {
    report rep{std::move(out), json::object(), r.info ? info_text(r) : poll_text(r), {}};
    json stations = json::array();
    for (const station_record &s : r.answered) stations.push_back(station_json(s));
    (*rep.fields)["polled"] = r.polled;
    (*rep.fields)["answered"] = r.answered.size();
    (*rep.fields)["stations"] = stations;
    return rep;
}

report render(outcome out, const recv_result &r) {
    report rep{std::move(out), std::nullopt, "", {}};
    if (r.shown == extent::nothing_to_do) {
        rep.fields = json{{"station", r.station}, {"files", json::array()}};
    } else if (r.shown == extent::done) {
        json files = json::array();
        for (const file_entry &e : r.files) files.push_back(file_json(e, path_join(r.dir, e.name)));
        rep.fields = json{{"station", r.station}, {"dir", r.dir},   {"count", r.count},
                          {"bytes", r.bytes},     {"files", files}, {"notes", r.notes}};
        rep.notes = r.notes;
        if (!r.files.empty() || r.complete) {  // no empty list after a failure
            rep.text = format("%s %zu file%s from %s:\n", r.complete ? "received" : "kept", r.files.size(),
                              plural(static_cast<long long>(r.files.size())), r.station.c_str());
            for (const file_entry &e : r.files) rep.text += file_line(e, path_join(r.dir, e.name));
        }
    }
    return rep;
}

report render(outcome out, const send_result &r) {
    report rep{std::move(out), std::nullopt, "", {}};
    if (r.shown == extent::nothing_to_do) {
        rep.fields = json{{"station", r.station}, {"files", json::array()}};
    } else if (r.shown == extent::done) {
        json files = json::array();
        size_t sent = 0;
        for (const sent_file &f : r.files) {
            json j = file_json(f.file, r.dir + f.file.name);
            j["status"] = status_name(f.status);
            files.push_back(j);
            sent += f.status == send_status::sent;
        }
        rep.fields = json{{"station", r.station}, {"pattern", r.pattern}, {"count", r.count}, {"bytes", r.bytes},
                          {"kind", r.kind},       {"files", files},       {"notes", r.notes}};
        rep.notes = r.notes;
        if (r.complete) {
            rep.text = format("sent %zu file%s to %s:\n", sent, plural(static_cast<long long>(sent)), r.station.c_str());
            for (const sent_file &f : r.files) rep.text += file_line(f.file, r.dir + f.file.name);
        } else {
            rep.text = format("sent %zu of %zu file%s to %s:\n", sent, r.files.size(),
                              plural(static_cast<long long>(r.files.size())), r.station.c_str());
            for (const sent_file &f : r.files) rep.text += file_line(f.file, r.dir + f.file.name, status_name(f.status));
        }
    }
    return rep;
}

report render(outcome out, const disconnect_result &r) {
    report rep{std::move(out), std::nullopt, "", {}};
    if (!r.shown) return rep;
    rep.fields = json{{"all", r.all}, {"stations", r.done}};
    if (r.all)
        rep.text = "disconnect sent to all stations (******)\n";
    else
        for (const std::string &id : r.done) rep.text += id + " disconnected\n";
    return rep;
}

}  // namespace tvk::tool
