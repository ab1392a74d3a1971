/*
 * Builds the JSON payloads the collector publishes over MQTT and takes apart the commands that
 * arrive there. For an outgoing message, a state, event or file row is copied into a JSON object
 * that carries the schema number, then written out as text; station and line states can also yield
 * a key for comparing two payloads. For a command, the topic gives line, station and action, then
 * the id is settled, the files of a send are decoded, and a reply object is built that can be
 * turned into a refusal. Nothing is kept between calls, and bad command input comes back as a
 * problem text.
 */
#include "tools/collector/mqtt_messages.h"

#include <mosquitto.h>
#include <unistd.h>

#include "tarvik32.h"
#include "tools/collector/base64.h"
#include "tools/collector/clock.h"
#include "tools/collector/events.h"
#include "tools/collector/sha256.h"

namespace tvk::collector {

namespace {

constexpr size_t MAX_ID = 128;
constexpr size_t MAX_RESPONSE_TOPIC = 1024;

// Zero stands for "no such time" and becomes null; formatted as a time it would read as a date in
// 1970.
json time_or_null(int64_t ms) { return ms ? json(iso8601(ms)) : json(nullptr); }

std::string text(const json &j) { return tool::json_line(j); }

// The payload, and its key: the payload without the fields named.
std::string with_key(const json &j, std::initializer_list<const char *> moving, std::string *key) {
    // The key is made from a copy, so the payload keeps the moving fields. Two station payloads
    // that differ only in last_seen give equal keys, while a changed status gives different ones.
    if (key) {
        json k = j;
        for (const char *name : moving) k.erase(name);
        *key = text(k);
    }
    return text(j);
}

bool valid_utf8(const std::string &s) {
    // An MQTT string has a two-byte length, so 65535 bytes is the most it can hold. Testing the
    // size first also keeps the cast to int in range.
    return s.size() < 65536 && mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

// Accepts exactly three non-empty levels below the base. With base "tvk", the topic
// "tvk/L1/07/send" leaves "L1/07/send", the slashes are at 2 and 5, and the parts are "L1", "07"
// and "send"; a fourth level is refused. The outputs are written before the test for empty parts,
// so use them only when the result is true.
bool mqtt_topics::parse_command(const std::string &topic, std::string &line, std::string &station,
                                std::string &action) const {
    if (topic.compare(0, base.size() + 1, base + "/") != 0) return false;
    const std::string rest = topic.substr(base.size() + 1);
    const size_t a = rest.find('/'), b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos || rest.find('/', b + 1) != std::string::npos) return false;
    line = rest.substr(0, a);
    station = rest.substr(a + 1, b - a - 1);
    action = rest.substr(b + 1);
    return !line.empty() && !station.empty() && !action.empty();
}

std::string station_message(const station_state &s, std::string *key) {
    // Until a record is known, its four fields go out as null, so a reader can tell "not known
    // yet" from a real zero.
    const bool known = s.record_known;
    json j = {{"schema", MQTT_SCHEMA},
              {"line", s.line},
              {"station", s.id},
              {"label", s.label},
              {"online", s.online ? json(*s.online) : json(nullptr)},
              {"last_seen", time_or_null(s.last_seen)},
              {"status", known ? json(s.record.status) : json(nullptr)},
              {"kind", known ? json(s.record.kind) : json(nullptr)},
              {"files_waiting", known ? json(s.record.file_count) : json(nullptr)},
              {"bytes_waiting", known ? json(s.record.total_bytes) : json(nullptr)},
              {"last_error", s.last_error.empty() ? json(nullptr) : json(s.last_error)},
              {"last_error_at", time_or_null(s.last_error_at)},
              {"outbox_files", s.outbox_files},
              {"transfer", s.transfer ? json(s.transfer->direction) : json(nullptr)}};
    return with_key(j, {"last_seen"}, key);
}

std::string line_message(const line_state &l, int stations, int online, std::string *key) {
    const line_counters &c = l.counters;
    json j = {{"schema", MQTT_SCHEMA},
              {"line", l.name},
              {"device", l.device},
              {"status", l.status},
              {"since", time_or_null(l.since)},
              {"last_error", l.last_error.empty() ? json(nullptr) : json(l.last_error)},
              {"retry_at", time_or_null(l.retry_at)},
              {"stations", stations},
              {"stations_online", online},
              {"round_ms", l.last_cycle_ms},
              {"polls", c.polls},
              {"answers", c.answers},
              {"files_received", c.files_in},
              {"files_sent", c.files_out},
              {"files_failed", c.files_failed},
              {"bytes_received", c.bytes_in},
              {"bytes_sent", c.bytes_out},
              {"line_drops", c.line_drops}};
    // Only the running figures are left out of the key. Status, since, last_error, retry_at and
    // the station counts stay in it, so a change in one of them changes the key.
    return with_key(j,
                    {"round_ms", "polls", "answers", "files_received", "files_sent", "files_failed", "bytes_received",
                     "bytes_sent", "line_drops"},
                    key);
}

std::string collector_message(bool online, const std::vector<std::string> &lines, int64_t since) {
    return text({{"schema", MQTT_SCHEMA},
                 {"online", online},
                 {"since", time_or_null(since)},
                 {"version", TVK_VERSION_STRING},
                 {"pid", static_cast<int64_t>(getpid())},
                 {"lines", lines}});
}

// The broker holds this text from the connect on and sends it later, so no time can be given in
// it. "lost" sets it apart from the offline state that collector_message builds, which has no such
// field.
std::string collector_will() {
    return text({{"schema", MQTT_SCHEMA}, {"online", false}, {"since", nullptr}, {"lost", true}});
}

std::string event_message(const event_row &e) {
    json j = {{"schema", MQTT_SCHEMA}};
    // The event's fields are merged in last, so one with the same name as a field already there
    // replaces it.
    j.update(event_json(e));
    return text(j);
}

std::string file_message(const file_row &f, const std::string *content) {
    json j = {{"schema", MQTT_SCHEMA},
              {"id", f.id},
              {"line", f.line},
              {"station", f.station},
              {"name", f.name},
              {"size", f.size},
              {"sha256", f.sha256},
              {"received_at", iso8601(f.received_at)},
              {"path", f.path}};
    // A null pointer leaves the field out altogether, whereas an empty file still gets one.
    if (content) j["base64"] = base64_encode(*content);
    return text(j);
}

// Returns an empty string when the topic may be used, otherwise the reason it may not.
std::string response_topic_problem(const mqtt_topics &t, const std::string &topic) {
    if (topic.empty() || topic.size() > MAX_RESPONSE_TOPIC)
        return "a response topic is 1 to " + std::to_string(MAX_RESPONSE_TOPIC) + " bytes";
    // The library's check reads a C string and stops at the first NUL, so the search for one
    // covers what lies behind it.
    if (!valid_utf8(topic) || mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        topic.find('\0') != std::string::npos)
        return "the response topic is not a topic one can publish to";
    if (t.inside(topic)) return "the response topic lies inside the collector's own topics (" + t.base + "/...)";
    return {};
}

// An "id" in the payload wins over the correlation data. If it is there but unusable, even null,
// the command fails without falling back to the correlation. An empty result means failure, and
// only then is the problem set.
std::string command_id(const json &body, const std::string &correlation, std::string &problem) {
    if (body.is_object() && body.contains("id")) {
        const json &id = body["id"];
        if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > MAX_ID) {
            problem = "\"id\" must be a string of 1 to " + std::to_string(MAX_ID) + " bytes";
            return {};
        }
        return id.get<std::string>();
    }
    if (!correlation.empty()) {
        if (correlation.size() > MAX_ID) {
            problem = "the correlation data is longer than " + std::to_string(MAX_ID) + " bytes";
            return {};
        }
        // Correlation data may be any bytes, which JSON text cannot hold, so it is written as hex:
        // the bytes 12 34 become "0x1234". The limit applies to the raw bytes, so such an id can
        // reach 258 characters.
        return "0x" + to_hex(correlation);
    }
    problem = "a command needs an id: \"id\" in its payload, or MQTT 5 correlation data";
    return {};
}

// On failure the list still holds the entries decoded before the bad one, so it counts only when
// the result is true. File names are passed on as they came.
bool send_files(const json &body, std::vector<queued_content> &files, std::string &problem) {
    files.clear();
    if (!body.contains("files") || !body["files"].is_array() || body["files"].empty()) {
        problem = "a send needs \"files\": [{\"name\": \"CONFIG.VQX\", \"base64\": \"...\"}, ...]";
        return false;
    }
    for (const json &f : body["files"]) {
        // Each good entry adds one file, so the count so far is the index of the current entry:
        // after two good ones, a bad third is reported as files[2].
        const std::string at = "files[" + std::to_string(files.size()) + "]";
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("base64") ||
            !f["base64"].is_string()) {
            problem = at + " must be {\"name\": \"...\", \"base64\": \"...\"}";
            return false;
        }
        queued_content c;
        c.name = f["name"].get<std::string>();
        if (!base64_decode(f["base64"].get<std::string>(), c.bytes)) {
            problem = at + " (" + c.name + "): \"base64\" is not base64";
            return false;
        }
        files.push_back(std::move(c));
    }
    return true;
}

json reply_message(const std::string &id, const std::string &action, const std::string &line,
                   const std::string &station, const std::string &status) {
    return {{"schema", MQTT_SCHEMA},
            {"id", id.empty() ? json(nullptr) : json(id)},
            {"command", action},
            {"line", line},
            {"station", station},
            {"status", status},
            {"at", iso8601(now_ms())}};
}

// Works on its own copy of a reply and overwrites its status; id, command, line, station and time
// stay, so the sender can match the refusal to its command.
json refusal(json reply, const std::string &code, const std::string &error) {
    reply["status"] = "refused";
    reply["code"] = code;
    reply["error"] = error;
    return reply;
}

}  // namespace tvk::collector
