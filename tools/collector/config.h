// The collector's configuration: one TOML file, read and checked at start.
// Every problem found is reported with the file, its line and the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik32.h"

namespace tvk::collector {

// What MQTT commands may do, each action one bit.
enum command_action : unsigned { COMMAND_SEND = 1u, COMMAND_DISCONNECT = 2u };
constexpr unsigned ALL_COMMANDS = COMMAND_SEND | COMMAND_DISCONNECT;

// Which MQTT commands a line takes: none (its command topics are not
// subscribed), read-only (subscribed, every command answered with a
// refusal), or the actions carried out.
struct command_rights {
    bool listen = false;
    unsigned allowed = 0;
    std::string words() const;  // "none", "read-only", "all", "send", "send, disconnect"
};

struct station_entry {
    std::string id;     // 1..6 characters; also a folder name (outbox/<id>/)
    std::string label;  // free text for people, may be empty
};

struct line_entry {
    std::string name;    // also a folder name (inbox/<name>/)
    std::string device;  // a device path, tcp://host:port or rfc2217://host:port
    int baud = 9600;
    int data_bits = 8;
    int parity = 0;  // 0 none, 1 odd, 2 even
    int stop_bits = 1;
    int poll_timeout = 100;   // ms
    int reply_timeout = 1000; // ms; the library waits twice this for an answer
    int retries = 3;
    int offline_after = 3;    // missed polls before a station counts as offline
    std::vector<station_entry> stations;
    bool has_mqtt_commands = false;  // mqtt_commands given: the line's own, else [mqtt] commands
    command_rights mqtt_commands;

    tvk_comprm settings() const;
};

struct http_entry {
    std::string host = "127.0.0.1";
    int port = 8480;
    bool loopback = true;      // host is a loopback address
    std::string token;         // empty: none (allowed on loopback only)
    std::string token_source;  // where the token came from, for the start message
    int64_t upload_limit = 16 * 1024 * 1024;  // bytes per upload request
    bool enabled = true;
};

// [mqtt]: the broker the collector reports to and takes commands from.
// The password never comes from the configuration itself, only from
// password_file (or the systemd credential mqtt-password), and is never
// printed.
struct mqtt_entry {
    bool enabled = false;       // an [mqtt] table with a broker
    std::string broker;         // as configured: mqtt://HOST:PORT or mqtts://HOST:PORT
    bool tls = false;           // mqtts://: TLS with the broker's certificate verified
    std::string host;
    int port = 1883;
    std::string base_topic;     // default tarvik/<host name>
    std::string client_id;      // default the base topic with '-' for '/'
    std::string username;
    std::string password;
    std::string password_source;  // the file it came from (for --check)
    std::string ca_file;        // mqtts: the CA of the broker's certificate (default: the system's)
    std::string cert_file, key_file;  // mqtts: a client certificate, when the broker asks for one
    int keepalive = 60;         // s
    command_rights commands;    // the lines' default (mqtt_commands in [[line]] overrides)
    int64_t content_limit = 0;  // a received file up to this size carries its content (0: never)
    int64_t command_limit = 1024 * 1024;  // the most a command's payload may hold
    int state_interval = 60;    // s: a state whose last_seen or counters alone moved is sent again after this
    int64_t session_expiry = 3600;  // s the broker keeps the subscription and queued commands while away
};

struct config {
    std::string path;  // the file it came from
    std::string data = "./tarvik-data";
    int retention_days = 90;    // exchanges and events older than this go; 0 keeps all
    int poll_interval_ms = 0;   // least time from one cycle's start to the next
    int send_attempts = 3;      // tries of a file on line failures before it fails
    int settle_ms = 2000;       // a file changed this recently in an outbox waits
    http_entry http;
    mqtt_entry mqtt;
    std::vector<line_entry> lines;

    const line_entry *line(const std::string &name) const;
    // The line a station is on, or nullptr.
    const line_entry *line_of_station(const std::string &id) const;
    // The MQTT commands a line takes.
    const command_rights &commands_of(const line_entry &l) const { return l.has_mqtt_commands ? l.mqtt_commands : mqtt.commands; }
};

struct config_error {
    std::vector<std::string> problems;  // "FILE:LINE: key: what is wrong"
};

// Reads and checks the file; throws config_error with every problem found.
config load_config(const std::string &path);

// Why `id` cannot be a station ID of the collector (empty when it can): 1 to 6
// printable ASCII characters that a folder name can hold.
std::string collector_station_id_problem(const std::string &id);

// Why `topic` cannot be the collector's base topic (empty when it can): 1 to
// 200 bytes of UTF-8 without + # or NUL, no leading $, no empty level.
std::string base_topic_problem(const std::string &topic);
// The base topic when none is configured: tarvik/<host name>.
std::string default_base_topic();

}  // namespace tvk::collector
