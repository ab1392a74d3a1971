// The journal's schema, one migration per version: migration N (1-based)
// turns a journal of version N-1 into version N. The journal's version is
// SQLite's user_version. Never edit a migration that has shipped; add one.
#pragma once

namespace tvk::collector {

// Builds the journal's tables from SQL scripts, one array element per version: element 0 creates
// version 1, element 1 takes that to 2. Rows refer to lines and stations by name, without foreign
// keys, so SQLite does not keep the tables in agreement; the code that writes them must. The state
// columns, with handed, last_block_possible and moved in sends, record how far a step got, so that
// a restart can settle it. In mqtt_commands, UNIQUE (topic, command_id) refuses a second row for
// an id repeated on the same topic, while the same id on another topic is a separate command.
constexpr const char *MIGRATIONS[] = {
    // 1: lines, stations, exchanges, received files, queued files, events.
    R"sql(
CREATE TABLE lines (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    device TEXT NOT NULL,
    first_seen INTEGER NOT NULL
);
CREATE TABLE stations (
    id INTEGER PRIMARY KEY,
    line TEXT NOT NULL,
    station TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    online INTEGER,               -- NULL: not polled yet
    last_seen INTEGER,
    status INTEGER,
    kind INTEGER,
    UNIQUE (line, station)
);
CREATE TABLE exchanges (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,          -- start, ms since the epoch (UTC)
    line TEXT NOT NULL,
    station TEXT,                 -- NULL for a poll of the ring
    kind TEXT NOT NULL,           -- poll, receive, send, disconnect, open
    result INTEGER NOT NULL,      -- the library's result
    error_word INTEGER NOT NULL,
    causes TEXT NOT NULL,         -- the error word in words
    bytes INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL
);
CREATE INDEX exchanges_at ON exchanges (at);
CREATE TABLE files (              -- received
    id INTEGER PRIMARY KEY,
    line TEXT NOT NULL,
    station TEXT NOT NULL,
    name TEXT NOT NULL,           -- as the station named it
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    path TEXT NOT NULL,           -- in the inbox, relative to the data folder
    state TEXT NOT NULL,          -- moving (into the inbox), stored
    ack TEXT NOT NULL,            -- certain, uncertain (the station may offer it again)
    station_status INTEGER,
    station_kind INTEGER,
    station_file_count INTEGER,
    station_total_bytes INTEGER,
    note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX files_station ON files (station, received_at);
CREATE INDEX files_received ON files (received_at);
CREATE TABLE sends (              -- queued for a station
    id INTEGER PRIMARY KEY,
    line TEXT NOT NULL,
    station TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    queued_at INTEGER NOT NULL,   -- taken from the outbox into a transfer
    transfer INTEGER NOT NULL,    -- one transfer: one send request
    position INTEGER NOT NULL,    -- its place in the transfer, from 0
    companion_of INTEGER,         -- a .MAP that only goes with this .MOT
    state TEXT NOT NULL,          -- sending, sent, failed, in_doubt, returned, replaced
    handed INTEGER NOT NULL DEFAULT 0,              -- its call has started
    last_block_possible INTEGER NOT NULL DEFAULT 0, -- its last block may have left
    attempts INTEGER NOT NULL DEFAULT 0,
    cause TEXT NOT NULL DEFAULT '',
    error_word INTEGER NOT NULL DEFAULT 0,
    finished_at INTEGER,
    moved INTEGER NOT NULL DEFAULT 0,               -- out of .sending
    path TEXT NOT NULL DEFAULT ''                   -- in sent/ or failed/, relative
);
CREATE INDEX sends_open ON sends (moved, state);
CREATE INDEX sends_station ON sends (station, finished_at);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    line TEXT,
    station TEXT,
    kind TEXT NOT NULL,
    message TEXT NOT NULL,
    data TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX events_at ON events (at);
)sql",
    // 2: the MQTT outbox (what is to be published, removed when the broker
    // acknowledged it) and the commands taken from the broker.
    R"sql(
CREATE TABLE mqtt_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- the order of publishing; never reused, so that the
                                           -- link's place in it stays true however much is removed
    topic TEXT NOT NULL,
    payload BLOB NOT NULL,
    retain INTEGER NOT NULL DEFAULT 0,
    correlation BLOB,             -- a reply's MQTT 5 correlation data
    created_at INTEGER NOT NULL
);
CREATE TABLE mqtt_commands (
    id INTEGER PRIMARY KEY,
    topic TEXT NOT NULL,          -- where it came in
    command_id TEXT NOT NULL,     -- the sender's id: the payload's "id", else its correlation data (hex)
    digest TEXT NOT NULL,         -- SHA-256 of the payload: one id is one command
    line TEXT NOT NULL,
    station TEXT NOT NULL,
    action TEXT NOT NULL,         -- send, disconnect
    received_at INTEGER NOT NULL,
    state TEXT NOT NULL,          -- accepted (being carried out), done
    reply TEXT NOT NULL DEFAULT '{}',  -- the reply; a duplicate delivery gets it again
    reply_topic TEXT NOT NULL,
    correlation BLOB,
    finished_at INTEGER,
    UNIQUE (topic, command_id)
);
CREATE INDEX mqtt_commands_state ON mqtt_commands (state);
CREATE INDEX mqtt_commands_received ON mqtt_commands (received_at);
)sql",
};

// The number of elements, found by dividing the array's size by that of one pointer, so appending
// a script raises the version by itself: two scripts give 2. A journal at version 1 lacks just
// MIGRATIONS[1], the element whose index equals its version. Order therefore matters as much as
// content: inserting or removing an element ahead of others would shift the meaning of the numbers
// that existing journals hold in user_version.
constexpr int SCHEMA_VERSION = static_cast<int>(sizeof MIGRATIONS / sizeof MIGRATIONS[0]);

}  // namespace tvk::collector
