/*
 * Stores the collector's lines, stations, exchanges, events, files, sends and MQTT traffic in one
 * SQLite database. A query method holds the recursive lock_, gets a cached statement from stmt(),
 * binds its values in the order of the question marks, and runs it through step_done() for a write
 * or scalar(), first_row() or all_rows() for a read, which also reset it. Writes that belong
 * together run inside a transaction, which holds the same lock until it ends. open() has to
 * succeed first: without a connection stmt() gives null, and queries come back empty or with their
 * fallback.
 */
#include "tools/collector/journal.h"

#include <sqlite3.h>

#include "tools/collector/clock.h"
#include "tools/collector/schema.h"

namespace tvk::collector {

namespace {

// Binds values by position, from 1.
struct binder {
    // Must not be null. Each call binds one value and moves `at` on, so a chain of calls has to
    // follow the order of the placeholders exactly.
    sqlite3_stmt *s;
    int at = 1;
    binder &operator()(int64_t v) {
        sqlite3_bind_int64(s, at++, v);
        return *this;
    }
    binder &operator()(int v) { return (*this)(static_cast<int64_t>(v)); }
    // Widened without a sign: 0xFFFFFFFF is stored as 4294967295, not -1, and the cast back to
    // uint32_t on reading restores it.
    binder &operator()(uint32_t v) { return (*this)(static_cast<int64_t>(v)); }
    binder &operator()(bool v) { return (*this)(static_cast<int64_t>(v ? 1 : 0)); }
    binder &operator()(const std::string &v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be
        // bound, as add_event() does with its JSON.
        sqlite3_bind_text(s, at++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    binder &null() {
        sqlite3_bind_null(s, at++);
        return *this;
    }
    // An empty string becomes NULL here, and text() turns NULL back into an empty string, so the
    // round trip loses nothing.
    binder &text_or_null(const std::string &v) { return v.empty() ? null() : (*this)(v); }
    binder &blob(const std::string &v) {
        // An empty string is stored as a zero-length blob rather than NULL, since data() is not a
        // null pointer. Use blob_or_null() where a missing value is meant.
        sqlite3_bind_blob(s, at++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    binder &blob_or_null(const std::string &v) { return v.empty() ? null() : blob(v); }
};

int64_t integer(sqlite3_stmt *s, int col);

// The first column of the first row, or `fallback`; the statement reset.
int64_t scalar(sqlite3_stmt *s, int64_t fallback) {
    // Takes a null statement, so callers can pass the result of stmt() on without a check of their
    // own.
    if (!s) return fallback;
    const int64_t v = sqlite3_step(s) == SQLITE_ROW ? integer(s, 0) : fallback;
    sqlite3_reset(s);
    return v;
}

// Every row, read by `read`; the statement reset.
template <typename Read> auto all_rows(sqlite3_stmt *s, Read read) {
    // decltype only names the row type; `read` is not called here. A step that fails ends the loop
    // just as SQLITE_DONE does, leaving the rows read so far.
    std::vector<decltype(read(s))> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(read(s));
    // A statement left in the middle of its rows would keep its read transaction open and hold
    // back the WAL checkpoint.
    sqlite3_reset(s);
    return out;
}

template <typename Read> auto first_row(sqlite3_stmt *s, Read read) -> std::optional<decltype(read(s))> {
    std::optional<decltype(read(s))> out;
    // The row is copied out before the reset, because column pointers are no longer valid after
    // it. No row, or a failed step, leaves the result empty.
    if (sqlite3_step(s) == SQLITE_ROW) out = read(s);
    sqlite3_reset(s);
    return out;
}

std::string text(sqlite3_stmt *s, int col) {
    const unsigned char *t = sqlite3_column_text(s, col);
    // The length is asked for after sqlite3_column_text, which may convert the value, so it
    // matches the text returned. Passing it explicitly also keeps zero bytes inside the string.
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, col)))
             : std::string();
}
int64_t integer(sqlite3_stmt *s, int col) { return sqlite3_column_int64(s, col); }
std::string blob(sqlite3_stmt *s, int col) {
    // SQLite gives a null pointer for NULL and for a zero-length blob alike, so both are read as
    // an empty string.
    const void *b = sqlite3_column_blob(s, col);
    return b ? std::string(static_cast<const char *>(b), static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}


// read_file_row() fetches these by number: id is 0 and note is 14. A column put in the middle
// shifts the ones after it, so change the two together.
constexpr const char *FILE_COLUMNS =
    "id, line, station, name, size, sha256, received_at, path, state, ack, station_status, station_kind, "
    "station_file_count, station_total_bytes, note";

file_row read_file_row(sqlite3_stmt *s) {
    file_row f;
    f.id = integer(s, 0);
    f.line = text(s, 1);
    f.station = text(s, 2);
    f.name = text(s, 3);
    f.size = integer(s, 4);
    f.sha256 = text(s, 5);
    f.received_at = integer(s, 6);
    f.path = text(s, 7);
    f.state = text(s, 8);
    f.ack = text(s, 9);
    f.record.status = static_cast<int32_t>(integer(s, 10));
    f.record.kind = static_cast<int32_t>(integer(s, 11));
    f.record.file_count = static_cast<int32_t>(integer(s, 12));
    f.record.total_bytes = static_cast<int32_t>(integer(s, 13));
    f.note = text(s, 14);
    return f;
}

send_row read_send_row(sqlite3_stmt *s) {
    send_row r;
    r.id = integer(s, 0);
    r.line = text(s, 1);
    r.station = text(s, 2);
    r.name = text(s, 3);
    r.size = integer(s, 4);
    r.sha256 = text(s, 5);
    r.queued_at = integer(s, 6);
    r.transfer = integer(s, 7);
    r.position = static_cast<int>(integer(s, 8));
    // NULL reads as 0, which is how add_send() and update_send() mark "no companion" and "not
    // finished".
    r.companion_of = integer(s, 9);
    r.state = text(s, 10);
    r.handed = integer(s, 11) != 0;
    r.last_block_possible = integer(s, 12) != 0;
    r.attempts = static_cast<int>(integer(s, 13));
    r.cause = text(s, 14);
    r.error_word = static_cast<uint32_t>(integer(s, 15));
    r.finished_at = integer(s, 16);
    r.moved = integer(s, 17) != 0;
    r.path = text(s, 18);
    return r;
}

// A macro rather than a constant, so that it joins the neighbouring literals into one SQL string
// at compile time. The order is that of read_send_row(), from id at 0 to path at 18.
#define SEND_COLUMNS                                                                                              \
    "id, line, station, name, size, sha256, queued_at, transfer, position, companion_of, state, handed, "        \
    "last_block_possible, attempts, cause, error_word, finished_at, moved, path"

event_row read_event_row(sqlite3_stmt *s) {
    event_row e;
    e.id = integer(s, 0);
    e.at = integer(s, 1);
    e.line = text(s, 2);
    e.station = text(s, 3);
    e.kind = text(s, 4);
    e.message = text(s, 5);
    // With exceptions turned off, text that is not JSON gives a discarded value. It is replaced by
    // an empty object, so one bad row neither throws nor stops a listing.
    e.data = json::parse(text(s, 6), nullptr, false);
    if (e.data.is_discarded()) e.data = json::object();
    return e;
}

outbox_row read_outbox_row(sqlite3_stmt *s) {
    outbox_row m;
    m.id = integer(s, 0);
    m.topic = text(s, 1);
    m.payload = blob(s, 2);
    m.retain = integer(s, 3) != 0;
    m.correlation = blob(s, 4);
    return m;
}

// The order is that of read_command_row(). correlation, at 11, is read as a blob because it may
// hold arbitrary bytes.
#define COMMAND_COLUMNS                                                                                          \
    "id, topic, command_id, digest, line, station, action, received_at, state, reply, reply_topic, correlation, " \
    "finished_at"

command_row read_command_row(sqlite3_stmt *s) {
    command_row c;
    c.id = integer(s, 0);
    c.topic = text(s, 1);
    c.command_id = text(s, 2);
    c.digest = text(s, 3);
    c.line = text(s, 4);
    c.station = text(s, 5);
    c.action = text(s, 6);
    c.received_at = integer(s, 7);
    c.state = text(s, 8);
    c.reply = text(s, 9);
    c.reply_topic = text(s, 10);
    c.correlation = blob(s, 11);
    c.finished_at = integer(s, 12);
    return c;
}

}  // namespace

journal::~journal() { close(); }

// Takes no lock itself; open() and transaction hold it around the call. The message is allocated
// by SQLite and must go back through sqlite3_free, which accepts null.
bool journal::exec(const char *sql, std::string *why) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    if (why) *why = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return false;
}

bool journal::open(const std::string &path, std::string &why) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // SQLite usually hands out a connection even when opening fails. It carries the error text and
    // still has to be closed, so close() comes after `why` is built. NOFOLLOW refuses a path that
    // is a symbolic link.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        why = "cannot open the journal " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        close();
        return false;
    }
    // Waits up to 5 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    std::string err;
    // WAL: readers never wait for the writer; FULL: a commit is flushed
    // before it returns, so what the journal says survives a power cut too.
    if (!exec("PRAGMA journal_mode=WAL", &err) || !exec("PRAGMA synchronous=FULL", &err) ||
        !exec("PRAGMA foreign_keys=ON", &err)) {
        why = "cannot set up the journal " + path + ": " + err;
        close();
        return false;
    }
    int version = schema_version();
    if (version < 0) {
        why = "cannot read the journal " + path + ": " + sqlite3_errmsg(db_) + " (is it a SQLite database?)";
        close();
        return false;
    }
    if (version > SCHEMA_VERSION) {
        why = "the journal " + path + " has schema version " + std::to_string(version) + ", this collector knows " +
              std::to_string(SCHEMA_VERSION) + ": it was written by a newer collector";
        close();
        return false;
    }
    // MIGRATIONS[v] leads from version v to v + 1, so a new database, at 0, runs them all. If
    // SCHEMA_VERSION were 3, a journal at 1 would run entries 1 and 2. Each step commits together
    // with its version number, so after a failure the next open() resumes at the step that failed.
    for (int v = version; v < SCHEMA_VERSION; ++v) {
        std::string set_version = "PRAGMA user_version=" + std::to_string(v + 1);
        if (!exec("BEGIN IMMEDIATE", &err) || !exec(MIGRATIONS[v], &err) || !exec(set_version.c_str(), &err) ||
            !exec("COMMIT", &err)) {
            // Called without `why`, so that `err` keeps the message of the statement that failed.
            // If BEGIN itself failed there is nothing to roll back, and the result is ignored.
            exec("ROLLBACK");
            why = "cannot bring the journal " + path + " to schema version " + std::to_string(v + 1) + ": " + err;
            close();
            return false;
        }
    }
    return true;
}

void journal::close() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Statements go before the connection: with one left over, sqlite3_close_v2 would keep the
    // connection alive until that statement is finalized. Clearing the map and db_ lets close()
    // run again, as it does in the destructor after a failed open().
    for (auto &[sql, s] : statements_) sqlite3_finalize(s);
    statements_.clear();
    if (db_) {
        // A clean close folds the WAL back into the database.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

int journal::schema_version() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // -1 stands for a version that could not be read, which open() tells apart from the 0 of a new
    // database.
    return static_cast<int>(scalar(stmt("PRAGMA user_version"), -1));
}

std::string journal::integrity_check() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("PRAGMA integrity_check");
    if (!s) return "cannot run the check";
    // A sound database gives the single row "ok"; otherwise each problem is a row, joined here
    // with "; ".
    std::string out;
    while (sqlite3_step(s) == SQLITE_ROW) out += (out.empty() ? "" : "; ") + text(s, 0);
    sqlite3_reset(s);
    return out;
}

std::string journal::last_failure() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return last_failure_;
}

void journal::note_failure(const char *what) {
    // sqlite3_errmsg describes the latest call on the connection, so this has to run before the
    // statement is reset or a rollback is tried.
    last_failure_ = std::string(what) + ": " + sqlite3_errmsg(db_);
    fprintf(stderr, "tarvik-collector: journal: %s\n", last_failure_.c_str());
}

// The journal owns the statement, so callers reset it but do not finalize it. The same SQL gives
// back the same object, so finish one loop over its rows before asking for it again. The caller
// must hold lock_ for as long as it uses the result.
sqlite3_stmt *journal::stmt(const char *sql) {
    if (!db_) return nullptr;
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        sqlite3_reset(it->second);
        // A reset keeps the old bindings; clearing them makes a forgotten placeholder NULL instead
        // of a value from the previous call.
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        note_failure("prepare");
        return nullptr;
    }
    statements_[sql] = s;
    return s;
}

bool journal::step_done(sqlite3_stmt *s) {
    if (!s) return false;
    int rc = sqlite3_step(s);
    // A row counts as success too. Success clears last_failure_, so last_failure() tells whether
    // the latest write went wrong, not whether one ever did.
    bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
    if (!ok) note_failure("write");
    else last_failure_.clear();
    sqlite3_reset(s);
    return ok;
}

journal::transaction::transaction(journal &j) : j_(j), hold_(j.lock_) {
    // Autocommit is off when a transaction is already open on this connection. The lock is
    // recursive, so that can only be one further up on the same thread; this one joins it and
    // leaves the commit or rollback to it.
    if (j_.db_ && !sqlite3_get_autocommit(j_.db_)) {
        joined_ = true;
        done_ = true;
        return;
    }
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the changes.
    if (!j_.db_ || !j_.exec("BEGIN IMMEDIATE")) {
        if (j_.db_) j_.note_failure("begin");
        done_ = true;
    }
}

journal::transaction::~transaction() {
    // Reached without commit() when a method returns early, as remove_outbox() and prune() do if a
    // statement cannot be prepared.
    if (!done_) j_.exec("ROLLBACK");
}

bool journal::transaction::commit() {
    // True here means only that the inner part is complete; the outer transaction still decides
    // whether the changes stay.
    if (joined_) return true;
    if (done_) return false;
    // Set before COMMIT so that the destructor does not roll back a second time. A COMMIT that
    // fails can leave the transaction open, which is why it is rolled back explicitly below, after
    // the error text is taken.
    done_ = true;
    if (j_.exec("COMMIT")) return true;
    j_.note_failure("commit");
    j_.exec("ROLLBACK");
    return false;
}

// ---- lines and stations ----------------------------------------------------------

void journal::register_line(const std::string &name, const std::string &device) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A known line keeps its first_seen and takes the new device. The time is in whole seconds
    // turned into milliseconds.
    sqlite3_stmt *s = stmt(
        "INSERT INTO lines (name, device, first_seen) VALUES (?, ?, ?) "
        "ON CONFLICT (name) DO UPDATE SET device = excluded.device");
    if (!s) return;
    binder{s}(name)(device)(static_cast<int64_t>(time(nullptr)) * 1000);
    step_done(s);
}

void journal::register_station(const std::string &line, const std::string &station, const std::string &label) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // On a second registration only the label changes, so what save_station() stored survives a
    // restart.
    sqlite3_stmt *s = stmt(
        "INSERT INTO stations (line, station, label) VALUES (?, ?, ?) "
        "ON CONFLICT (line, station) DO UPDATE SET label = excluded.label");
    if (!s) return;
    binder{s}(line)(station)(label);
    step_done(s);
}

void journal::save_station(const std::string &line, const std::string &station, bool online, int64_t last_seen,
                           const station_record &r) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An UPDATE creates no row, so register_station() has to come first; for an unknown station
    // nothing is stored and no failure is noted.
    sqlite3_stmt *s = stmt(
        "UPDATE stations SET online = ?, last_seen = ?, status = ?, kind = ? WHERE line = ? AND station = ?");
    if (!s) return;
    binder b{s};
    b(online);
    // 0 means never seen and is stored as NULL, which saved_stations() reads back as 0.
    if (last_seen) b(last_seen);
    else b.null();
    b(r.status)(r.kind)(line)(station);
    step_done(s);
}

std::map<std::string, journal::saved_station> journal::saved_stations(const std::string &line) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::map<std::string, saved_station> out;
    sqlite3_stmt *s = stmt("SELECT station, online, last_seen, status, kind FROM stations WHERE line = ?");
    if (!s) return out;
    binder{s}(line);
    while (sqlite3_step(s) == SQLITE_ROW) {
        saved_station st;
        // NULL leaves `online` at its default, so a station whose state was never saved is not
        // read as offline by mistake.
        if (sqlite3_column_type(s, 1) != SQLITE_NULL) st.online = integer(s, 1) != 0;
        st.last_seen = integer(s, 2);
        st.record.status = static_cast<int32_t>(integer(s, 3));
        st.record.kind = static_cast<int32_t>(integer(s, 4));
        out[text(s, 0)] = st;
    }
    sqlite3_reset(s);
    return out;
}

// ---- exchanges and events ----------------------------------------------------------

int64_t journal::add_exchange(const exchange_record &e) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt(
        "INSERT INTO exchanges (at, line, station, kind, result, error_word, causes, bytes, duration_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    binder b{s};
    b(e.at)(e.line).text_or_null(e.station)(e.kind)(static_cast<int64_t>(e.result))(e.error_word)(e.causes)(e.bytes)(
        e.duration_ms);
    // The row id belongs to the connection, not to the statement. lock_ is still held, so no other
    // thread can insert between the step and this call. 0 means that nothing was stored.
    return step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t journal::add_event(event_row &e) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("INSERT INTO events (at, line, station, kind, message, data) VALUES (?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    binder b{s};
    b(e.at).text_or_null(e.line).text_or_null(e.station)(e.kind)(e.message)(tool::json_line(e.data));
    // The id goes into `e` as well. The event stream takes 0 as "not journaled" and sends such a
    // message without an id line.
    e.id = step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
    return e.id;
}

std::vector<event_row> journal::events(int64_t after_id, int limit, const std::string &station) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The station is bound twice: an empty one makes the first test true and turns the filter off.
    // Ids ascend and after_id itself is excluded, which lets the stream's replay page forward from
    // the last id it sent.
    sqlite3_stmt *s = stmt(
        "SELECT id, at, line, station, kind, message, data FROM events "
        "WHERE id > ? AND (? = '' OR station = ?) ORDER BY id LIMIT ?");
    if (!s) return {};
    binder{s}(after_id)(station)(station)(limit);
    return all_rows(s, read_event_row);
}

std::vector<event_row> journal::latest_events(int limit) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("SELECT id, at, line, station, kind, message, data FROM events ORDER BY id DESC LIMIT ?");
    if (!s) return {};
    binder{s}(limit);
    std::vector<event_row> out = all_rows(s, read_event_row);
    // The query picks the newest rows, so they arrive backwards: of ids 1 to 10 with a limit of 3
    // it gives 10, 9, 8, returned as 8, 9, 10.
    return {out.rbegin(), out.rend()};
}

int64_t journal::last_event_id() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // MAX over an empty table is NULL; COALESCE makes it 0, the id before the first event.
    return scalar(stmt("SELECT COALESCE(MAX(id), 0) FROM events"), 0);
}

// ---- received files ------------------------------------------------------------

int64_t journal::add_file(file_row &f) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt(
        "INSERT INTO files (line, station, name, size, sha256, received_at, path, state, ack, station_status, "
        "station_kind, station_file_count, station_total_bytes, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    binder{s}(f.line)(f.station)(f.name)(f.size)(f.sha256)(f.received_at)(f.path)(f.state)(f.ack)(f.record.status)(
        f.record.kind)(f.record.file_count)(f.record.total_bytes)(f.note);
    f.id = step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
    return f.id;
}

void journal::set_file_path(int64_t id, const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("UPDATE files SET path = ? WHERE id = ?");
    if (!s) return;
    binder{s}(path)(id);
    step_done(s);
}

void journal::set_file_state(int64_t id, const std::string &state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("UPDATE files SET state = ? WHERE id = ?");
    if (!s) return;
    binder{s}(state)(id);
    step_done(s);
}

void journal::set_file_ack(int64_t id, const std::string &ack, const std::string &note) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An empty note keeps the stored one, so an ack can change without losing an earlier
    // explanation. The note is bound twice, for the test and for the value.
    sqlite3_stmt *s = stmt("UPDATE files SET ack = ?, note = CASE WHEN ? = '' THEN note ELSE ? END WHERE id = ?");
    if (!s) return;
    binder{s}(ack)(note)(note)(id);
    step_done(s);
}

std::optional<file_row> journal::file(int64_t id) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Built once, on the first call, because FILE_COLUMNS is a pointer and cannot be joined to
    // literals by the compiler.
    static const std::string sql = std::string("SELECT ") + FILE_COLUMNS + " FROM files WHERE id = ?";
    sqlite3_stmt *s = stmt(sql.c_str());
    if (!s) return std::nullopt;
    binder{s}(id);
    return first_row(s, read_file_row);
}

std::optional<file_row> journal::last_file(const std::string &line, const std::string &station) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    static const std::string sql =
        std::string("SELECT ") + FILE_COLUMNS + " FROM files WHERE line = ? AND station = ? ORDER BY id DESC LIMIT 1";
    sqlite3_stmt *s = stmt(sql.c_str());
    if (!s) return std::nullopt;
    binder{s}(line)(station);
    return first_row(s, read_file_row);
}

std::vector<file_row> journal::files(const file_filter &f) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Empty strings switch their filters off, the time range includes both ends, and before_id is
    // exclusive. With ids 1 to 10 and a limit of 3, a before_id of 11 gives 10, 9, 8, and passing
    // 8 next gives 7, 6, 5. A before_id of 0 finds nothing when ids start at 1.
    static const std::string sql = std::string("SELECT ") + FILE_COLUMNS +
                                   " FROM files WHERE (? = '' OR line = ?) AND (? = '' OR station = ?) "
                                   "AND (? = '' OR name = ?) AND received_at >= ? AND received_at <= ? AND id < ? "
                                   "ORDER BY id DESC LIMIT ?";
    sqlite3_stmt *s = stmt(sql.c_str());
    if (!s) return {};
    binder{s}(f.line)(f.line)(f.station)(f.station)(f.name)(f.name)(f.since)(f.until)(f.before_id)(f.limit);
    return all_rows(s, read_file_row);
}

std::vector<file_row> journal::files_in_state(const std::string &state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    static const std::string sql = std::string("SELECT ") + FILE_COLUMNS + " FROM files WHERE state = ? ORDER BY id";
    sqlite3_stmt *s = stmt(sql.c_str());
    if (!s) return {};
    binder{s}(state);
    return all_rows(s, read_file_row);
}

int64_t journal::file_count() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return scalar(stmt("SELECT COUNT(*) FROM files"), 0);
}

// ---- queued files --------------------------------------------------------------

int64_t journal::next_transfer_id() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An empty table gives 0 + 1 = 1. The number is not reserved: until a send is added with it,
    // another call returns the same one, so keep the call and its add_send() in one transaction.
    return scalar(stmt("SELECT COALESCE(MAX(transfer), 0) + 1 FROM sends"), 1);
}

int64_t journal::add_send(send_row &r) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt(
        "INSERT INTO sends (line, station, name, size, sha256, queued_at, transfer, position, companion_of, state, "
        "attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    binder b{s};
    b(r.line)(r.station)(r.name)(r.size)(r.sha256)(r.queued_at)(r.transfer)(r.position);
    // 0 means that the row accompanies no other and is stored as NULL. The columns not named in
    // the INSERT get their schema defaults until update_send() writes them.
    if (r.companion_of) b(r.companion_of);
    else b.null();
    b(r.state)(r.attempts);
    r.id = step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
    return r.id;
}

void journal::update_send(const send_row &r) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Writes the whole changing part of the row, so `r` should start from a row that was read; a
    // field left at its default overwrites the stored value. Name, content and place in the
    // transfer stay as they were queued.
    sqlite3_stmt *s = stmt(
        "UPDATE sends SET state = ?, handed = ?, last_block_possible = ?, attempts = ?, cause = ?, error_word = ?, "
        "finished_at = ?, moved = ?, path = ? WHERE id = ?");
    if (!s) return;
    binder b{s};
    b(r.state)(r.handed)(r.last_block_possible)(r.attempts)(r.cause)(r.error_word);
    if (r.finished_at) b(r.finished_at);
    else b.null();
    b(r.moved)(r.path)(r.id);
    step_done(s);
}

std::optional<send_row> journal::send(int64_t id) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("SELECT " SEND_COLUMNS " FROM sends WHERE id = ?");
    if (!s) return std::nullopt;
    binder{s}(id);
    return first_row(s, read_send_row);
}

std::vector<send_row> journal::open_sends(const std::string &station) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s =
        stmt("SELECT " SEND_COLUMNS " FROM sends WHERE moved = 0 AND (? = '' OR station = ?) ORDER BY transfer, position");
    if (!s) return {};
    binder{s}(station)(station);
    return all_rows(s, read_send_row);
}

std::vector<send_row> journal::sends(const std::string &station, int limit) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s =
        stmt("SELECT " SEND_COLUMNS " FROM sends WHERE (? = '' OR station = ?) ORDER BY id DESC LIMIT ?");
    if (!s) return {};
    binder{s}(station)(station)(limit);
    return all_rows(s, read_send_row);
}

int journal::attempts_for(const std::string &station, const std::string &name, const std::string &sha256) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The attempts of the latest row of this content that came back to the outbox.
    sqlite3_stmt *s = stmt(
        "SELECT attempts FROM sends WHERE station = ? AND name = ? AND sha256 = ? AND state = 'returned' "
        "ORDER BY id DESC LIMIT 1");
    if (!s) return 0;
    binder{s}(station)(name)(sha256);
    return static_cast<int>(scalar(s, 0));
}

// ---- the MQTT outbox and commands ---------------------------------------------------

int64_t journal::add_outbox(const outbox_row &m) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s =
        stmt("INSERT INTO mqtt_outbox (topic, payload, retain, correlation, created_at) VALUES (?, ?, ?, ?, ?)");
    if (!s) return 0;
    // An empty payload is kept as an empty blob, since MQTT allows one and uses it to clear a
    // retained message; an empty correlation means none and becomes NULL.
    binder{s}(m.topic).blob(m.payload)(m.retain).blob_or_null(m.correlation)(now_ms());
    return step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
}

std::vector<outbox_row> journal::outbox_after(int64_t after_id, int limit) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Reading removes nothing. A row stays until remove_outbox() gets its id, so a message not yet
    // removed when the process ends is found again afterwards.
    sqlite3_stmt *s =
        stmt("SELECT id, topic, payload, retain, correlation FROM mqtt_outbox WHERE id > ? ORDER BY id LIMIT ?");
    if (!s) return {};
    binder{s}(after_id)(limit);
    return all_rows(s, read_outbox_row);
}

void journal::remove_outbox(const std::vector<int64_t> &ids) {
    if (ids.empty()) return;
    // One transaction for the whole list means one flush to disk instead of one for each id, and
    // the ids go together when it commits. It also holds the lock, which stmt() needs.
    transaction tx(*this);
    for (int64_t id : ids) {
        sqlite3_stmt *s = stmt("DELETE FROM mqtt_outbox WHERE id = ?");
        if (!s) return;
        binder{s}(id);
        step_done(s);
    }
    tx.commit();
}

int64_t journal::outbox_count() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return scalar(stmt("SELECT COUNT(*) FROM mqtt_outbox"), 0);
}

std::optional<command_row> journal::command(const std::string &topic, const std::string &command_id) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An id counts only within its topic: the same command_id on two topics names two commands.
    sqlite3_stmt *s = stmt("SELECT " COMMAND_COLUMNS " FROM mqtt_commands WHERE topic = ? AND command_id = ?");
    if (!s) return std::nullopt;
    binder{s}(topic)(command_id);
    return first_row(s, read_command_row);
}

int64_t journal::add_command(command_row &c) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // finished_at is left out, because finish_command() sets it later together with the final
    // state and reply.
    sqlite3_stmt *s = stmt(
        "INSERT INTO mqtt_commands (topic, command_id, digest, line, station, action, received_at, state, reply, "
        "reply_topic, correlation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    binder{s}(c.topic)(c.command_id)(c.digest)(c.line)(c.station)(c.action)(c.received_at)(c.state)(c.reply)(
        c.reply_topic)
        .blob_or_null(c.correlation);
    c.id = step_done(s) ? sqlite3_last_insert_rowid(db_) : 0;
    return c.id;
}

void journal::finish_command(const command_row &c) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    sqlite3_stmt *s = stmt("UPDATE mqtt_commands SET state = ?, reply = ?, finished_at = ? WHERE id = ?");
    if (!s) return;
    binder{s}(c.state)(c.reply)(c.finished_at)(c.id);
    step_done(s);
}

std::vector<command_row> journal::commands_in_state(const std::string &state) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Oldest first, so commands can be taken up in the order in which they were recorded.
    sqlite3_stmt *s = stmt("SELECT " COMMAND_COLUMNS " FROM mqtt_commands WHERE state = ? ORDER BY id");
    if (!s) return {};
    binder{s}(state);
    return all_rows(s, read_command_row);
}

// ---- retention -----------------------------------------------------------------

int64_t journal::prune(int64_t before) {
    transaction tx(*this);
    int64_t n = 0;
    // Rows exactly at `before` stay. Commands go only once they are done, so an unfinished one is
    // kept however old it is. Received files and sends are not touched.
    for (const char *sql : {"DELETE FROM exchanges WHERE at < ?", "DELETE FROM events WHERE at < ?",
                            "DELETE FROM mqtt_commands WHERE state = 'done' AND received_at < ?"}) {
        sqlite3_stmt *s = stmt(sql);
        if (!s) return 0;
        binder{s}(before);
        // sqlite3_changes reports the latest statement alone, so it is added up after each one: 5
        // exchanges, 12 events and 3 commands give 20.
        if (step_done(s)) n += sqlite3_changes(db_);
    }
    // A failed commit has undone the deletions, so the count is then 0.
    return tx.commit() ? n : 0;
}

}  // namespace tvk::collector
