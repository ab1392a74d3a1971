// The journal: SQLite in the data folder, in WAL mode with full flushes, so
// that a commit that returned is on the disk. Every query is a prepared
// statement with bound values (prepared once, kept for the journal's life).
// One connection, shared by the line workers and the HTTP threads under one
// lock; a transaction holds that lock from its start to its commit.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tvk::collector {

using tool::json;

struct exchange_record {
    int64_t at = 0;
    std::string line, station;  // station empty: the ring
    std::string kind;           // poll, receive, send, disconnect, open
    int32_t result = 0;
    uint32_t error_word = 0;
    std::string causes;
    int64_t bytes = 0;
    int64_t duration_ms = 0;
};

struct station_record {  // what the station's poll reply said
    int32_t status = 0, kind = 0, file_count = 0, total_bytes = 0;
};

struct file_row {
    int64_t id = 0;
    std::string line, station, name;
    int64_t size = 0;
    std::string sha256;
    int64_t received_at = 0;
    std::string path;   // relative to the data folder
    std::string state;  // moving, stored
    std::string ack;    // certain, uncertain
    station_record record;
    std::string note;
};

struct send_row {
    int64_t id = 0;
    std::string line, station, name;
    int64_t size = 0;
    std::string sha256;
    int64_t queued_at = 0;
    int64_t transfer = 0;
    int position = 0;
    int64_t companion_of = 0;  // 0: none
    std::string state;         // sending, sent, failed, in_doubt, returned, replaced
    bool handed = false;
    bool last_block_possible = false;
    int attempts = 0;
    std::string cause;
    uint32_t error_word = 0;
    int64_t finished_at = 0;
    bool moved = false;
    std::string path;
};

struct event_row {
    int64_t id = 0;
    int64_t at = 0;
    std::string line, station, kind, message;
    json data = json::object();
};

struct outbox_row {  // a message for the MQTT broker
    int64_t id = 0;
    std::string topic, payload;
    bool retain = false;
    std::string correlation;  // MQTT 5 correlation data of a reply (empty: none)
};

struct command_row {  // a command taken from the MQTT broker
    int64_t id = 0;
    std::string topic, command_id, digest, line, station, action;
    int64_t received_at = 0;
    std::string state;  // accepted, done
    std::string reply;  // the reply's payload (JSON)
    std::string reply_topic, correlation;
    int64_t finished_at = 0;
};

struct file_filter {
    std::string line, station, name;
    int64_t since = INT64_MIN, until = INT64_MAX;
    int64_t before_id = INT64_MAX;  // paging: ids below this
    int limit = 100;
};

class journal {
public:
    journal() = default;
    ~journal();
    journal(const journal &) = delete;
    journal &operator=(const journal &) = delete;

    // Opens (creating it) and brings the schema to this version; false with
    // the reason (a journal newer than this program is refused).
    bool open(const std::string &path, std::string &why);
    void close();
    bool is_open() const { return db_ != nullptr; }
    int schema_version();
    // PRAGMA integrity_check: "ok" or the first problems.
    std::string integrity_check();
    // The last error of a statement that failed, for /healthz (empty: none).
    std::string last_failure();

    // ---- transactions: the lock and BEGIN IMMEDIATE until commit ----
    // A transaction begun inside another one on the same thread joins it:
    // the outer one commits or rolls back both.
    class transaction {
    public:
        explicit transaction(journal &j);
        ~transaction();  // rolls back when not committed
        bool commit();

    private:
        journal &j_;
        std::unique_lock<std::recursive_mutex> hold_;
        bool done_ = false;
        bool joined_ = false;
    };

    // ---- lines and stations ----
    void register_line(const std::string &name, const std::string &device);
    void register_station(const std::string &line, const std::string &station, const std::string &label);
    void save_station(const std::string &line, const std::string &station, bool online, int64_t last_seen,
                      const station_record &r);
    struct saved_station {
        std::optional<bool> online;
        int64_t last_seen = 0;
        station_record record;
    };
    std::map<std::string, saved_station> saved_stations(const std::string &line);

    // ---- exchanges and events ----
    int64_t add_exchange(const exchange_record &e);
    int64_t add_event(event_row &e);  // sets e.id
    std::vector<event_row> events(int64_t after_id, int limit, const std::string &station = {});
    std::vector<event_row> latest_events(int limit);
    int64_t last_event_id();

    // ---- received files ----
    int64_t add_file(file_row &f);  // sets f.id
    void set_file_path(int64_t id, const std::string &path);
    void set_file_state(int64_t id, const std::string &state);
    void set_file_ack(int64_t id, const std::string &ack, const std::string &note = {});
    std::optional<file_row> file(int64_t id);
    std::optional<file_row> last_file(const std::string &line, const std::string &station);
    std::vector<file_row> files(const file_filter &f);
    std::vector<file_row> files_in_state(const std::string &state);
    int64_t file_count();

    // ---- queued files ----
    int64_t next_transfer_id();
    int64_t add_send(send_row &s);  // sets s.id
    void update_send(const send_row &s);  // state, handed, lbp, attempts, cause, error word, finished, moved, path
    std::optional<send_row> send(int64_t id);
    std::vector<send_row> open_sends(const std::string &station = {});  // not yet moved out of .sending
    std::vector<send_row> sends(const std::string &station, int limit);
    // Attempts already made for a file of this station, name and content.
    int attempts_for(const std::string &station, const std::string &name, const std::string &sha256);

    // ---- the MQTT outbox and commands ----
    int64_t add_outbox(const outbox_row &m);  // returns the row's id
    // The messages after `after_id`, in order, at most `limit`.
    std::vector<outbox_row> outbox_after(int64_t after_id, int limit);
    // Removes acknowledged messages, all in one transaction.
    void remove_outbox(const std::vector<int64_t> &ids);
    int64_t outbox_count();
    std::optional<command_row> command(const std::string &topic, const std::string &command_id);
    int64_t add_command(command_row &c);  // sets c.id; 0 when it cannot (e.g. the id is taken)
    void finish_command(const command_row &c);  // state, reply, finished_at
    std::vector<command_row> commands_in_state(const std::string &state);

    // ---- retention ----
    // Exchanges, events and finished commands older than `before`; returns
    // how many rows went.
    int64_t prune(int64_t before);

private:
    sqlite3_stmt *stmt(const char *sql);  // prepared once, reset for reuse
    bool exec(const char *sql, std::string *why = nullptr);
    bool step_done(sqlite3_stmt *s);
    void note_failure(const char *what);

    sqlite3 *db_ = nullptr;
    std::recursive_mutex lock_;
    std::map<const char *, sqlite3_stmt *> statements_;
    std::string last_failure_;
};

}  // namespace tvk::collector
