// What the collector says on MQTT, and what it takes: the topic tree under
// the base topic and every payload (JSON, each with "schema": 1).
//
//   <base>/collector/state          retained: online, version, lines; the
//                                   Last Will turns it to online: false
//   <base>/<line>/state             retained: the line's health
//   <base>/<line>/<station>/state   retained: online, last_seen, status, kind,
//                                   files waiting, last error, queued files
//   <base>/<line>/<station>/file    one per received file (id: its journal id)
//   <base>/events                   every journaled event (id: its journal id)
//   <base>/<line>/<station>/send    commands taken: files to queue
//   <base>/<line>/<station>/disconnect
//   <base>/<line>/<station>/result  replies, when a command names no
//                                   response topic of its own
// Pure functions, without I/O: the link and the commands build on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/collector/journal.h"
#include "tools/collector/state.h"

namespace tvk::collector {

constexpr int MQTT_SCHEMA = 1;

struct mqtt_topics {
    std::string base;

    std::string collector_state() const { return base + "/collector/state"; }
    std::string events() const { return base + "/events"; }
    std::string line_state(const std::string &line) const { return base + "/" + line + "/state"; }
    std::string station(const std::string &line, const std::string &id, const std::string &leaf) const {
        return base + "/" + line + "/" + id + "/" + leaf;
    }
    // The subscription that takes `action` commands of a line's stations.
    std::string commands(const std::string &line, const std::string &action) const { return base + "/" + line + "/+/" + action; }
    // Splits "<base>/<line>/<station>/<action>"; false when `topic` is not of that form.
    bool parse_command(const std::string &topic, std::string &line, std::string &station, std::string &action) const;
    // Whether `topic` lies in the collector's own tree.
    bool inside(const std::string &topic) const { return topic == base || topic.rfind(base + "/", 0) == 0; }
};

// The retained states. `key` gets the payload without what moves on its own
// (last_seen; a line's counters), so that a change of that alone can wait.
std::string station_message(const station_state &s, std::string *key = nullptr);
std::string line_message(const line_state &l, int stations, int online, std::string *key = nullptr);
std::string collector_message(bool online, const std::vector<std::string> &lines, int64_t since);
// The Last Will: the broker publishes it when the collector vanishes.
std::string collector_will();

std::string event_message(const event_row &e);
// A received file; with its content (base64) when `content` is given.
std::string file_message(const file_row &f, const std::string *content);

// ---- commands ----

// Why a response topic cannot be used (empty when it can): valid UTF-8
// without wildcards, and not inside the collector's own tree (a reply must
// never pose as one of the collector's messages).
std::string response_topic_problem(const mqtt_topics &t, const std::string &topic);

// A command's id: the payload's "id" (1 to 128 bytes of text), else its
// MQTT 5 correlation data (1 to 128 bytes, written in hex). Empty when it
// has neither (`problem` says why).
std::string command_id(const json &body, const std::string &correlation, std::string &problem);

struct queued_content {
    std::string name, bytes;
};
// The files of a send command: {"files": [{"name": "...", "base64": "..."}]};
// false with the problem in words.
bool send_files(const json &body, std::vector<queued_content> &files, std::string &problem);

// A reply: {"schema", "id", "command", "line", "station", "status", "at", ...};
// `id` the payload's own (empty: null, the command came with correlation data only).
json reply_message(const std::string &id, const std::string &action, const std::string &line,
                   const std::string &station, const std::string &status);
json refusal(json reply, const std::string &code, const std::string &error);

}  // namespace tvk::collector
