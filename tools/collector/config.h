// The collector's configuration: one TOML file, read and checked at start.
// Every problem found is reported with the file, its line and the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik32.h"

namespace tvk::collector {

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

struct config {
    std::string path;  // the file it came from
    std::string data = "./tarvik-data";
    int retention_days = 90;    // exchanges and events older than this go; 0 keeps all
    int poll_interval_ms = 0;   // least time from one cycle's start to the next
    int send_attempts = 3;      // tries of a file on line failures before it fails
    int settle_ms = 2000;       // a file changed this recently in an outbox waits
    http_entry http;
    std::vector<line_entry> lines;

    const line_entry *line(const std::string &name) const;
    // The line a station is on, or nullptr.
    const line_entry *line_of_station(const std::string &id) const;
};

struct config_error {
    std::vector<std::string> problems;  // "FILE:LINE: key: what is wrong"
};

// Reads and checks the file; throws config_error with every problem found.
config load_config(const std::string &path);

// Why `id` cannot be a station ID of the collector (empty when it can): 1 to 6
// printable ASCII characters that a folder name can hold.
std::string collector_station_id_problem(const std::string &id);

}  // namespace tvk::collector
