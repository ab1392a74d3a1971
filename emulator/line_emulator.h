// The station side of the line: several emulated stations sharing one line,
// answering the host's polls, file receives, file sends and disconnects.
//
// Sans I/O and deterministic: the caller feeds what the host wrote with the
// time it was written, and collects what the stations send, each chunk with
// the time it goes on the line (usually a few ms in the future: the answer
// delay). Timers of the stations (reply timeouts) fire from poll(now) or
// from the next feed; next_deadline() tells when the next one is due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/line_damage.h"
#include "emulator/wire.h"

namespace tvk::emu {

// ---- what a station is --------------------------------------------------

enum class reply_form : uint8_t {
    long21,   // 0x21, 16 bytes: status, kind, file_count, total_bytes
    short22,  // 0x22, 4 bytes: status, flag 0x20 | kind (low 4 bits)
};

struct served_file {
    std::string name;  // "ABC.TXT": base and extension go into the 11-byte name field
    bytes data;
    // The 11 name bytes exactly as sent (padded with spaces / cut to 11);
    // when set, `name` is only a label.
    std::optional<std::string> name_field;
};

// The 11-byte name field of a header for a name such as "ABC.TXT".
std::string name_field_of(const std::string &name);
// The name a receiver makes of an 11-byte field: base up to the first space,
// '.', extension up to the first space; no dot without an extension.
std::string name_from_field(const std::string &field);

// ---- faults -------------------------------------------------------------

enum class fault_kind : uint8_t {
    silent,      // the answer is lost: the station acts as if it had sent it
    eot,         // DLE EOT instead of the answer; the station leaves the exchange
    nak,         // DLE NAK instead of the ACK of a host frame; the frame is not taken
    corrupt,     // one byte of a frame the station sends is damaged (BCC fails)
    enq,         // DLE ENQ instead of the answer (the answer counts as lost)
    drop_line,   // from here on the station neither hears nor answers
    repeat,      // the answer goes out twice
    abort_file,  // a data block goes out marked MARK_ABORT and ends its file
};
const char *fault_name(fault_kind k);

// Where in an exchange a fault strikes: the unit the station is about to send.
enum class fault_point : uint8_t {
    any,            // every answer, repeats included
    poll_reply,     // the 0x21 / 0x22 reply to a poll (also a re-sent one)
    disconnect_ack, // the ACK of a 0xF2 disconnect
    request_ack,    // the ACK of a 0x21 send request
    header_ack,     // the ACK of a 0x24 file header from the host
    block_ack,      // the ACK of a 0x25 data block from the host
    header,         // a 0x24 file header the station sends (file receive)
    block,          // a 0x25 data block the station sends
    end_eot,        // the DLE EOT that closes a file receive
    enq_timeout,    // the DLE ENQ the station sends after its reply timeout
    repeat_answer,  // the answer repeated for the host's DLE ENQ
};
const char *point_name(fault_point p);

// Whether a fault of kind k changes anything at point p, where the station
// sends an answer of a given shape (a frame, an ACK of the host's frame, a
// control sequence). A NAK takes the place of an ACK only; damage and an
// abandoned block need a frame (abort: a data block); an EOT where the EOT
// goes anyway, or an ENQ where the ENQ goes anyway, is the same answer.
bool fault_applies(fault_kind k, fault_point p);

struct fault_rule {
    fault_kind kind = fault_kind::silent;
    fault_point point = fault_point::any;
    int nth = 1;      // first occurrence (1-based) of the point the rule strikes
    int count = 1;    // occurrences struck from there; 0 = every one after
    int exchange = 0; // only in the station's n-th exchange (1-based; every poll and every
                      // request addressed to it opens one); 0 = any
    bool each_exchange = false;  // occurrences counted afresh in every exchange
    int file = -1;    // header, block, header_ack, block_ack points: only this file (0-based); -1 any
    int block = -1;   // block, block_ack points: only this block of the file (0-based); -1 any
};

// Faults drawn from a seeded generator, one draw per answer.
struct random_faults {
    uint64_t seed = 1;
    double rate = 0.0;  // probability that an answer carries a fault
    // Kinds drawn from; empty: silent, eot, nak, corrupt, enq, repeat.
    std::vector<fault_kind> kinds;
};

// ---- description ----------------------------------------------------------

struct station_config {
    std::string id;  // up to 6 bytes; a shorter ID is NUL-filled
    reply_form form = reply_form::long21;
    uint8_t status = 0;
    uint8_t kind = 0;
    std::optional<int16_t> file_count;   // 0x21 reply; default: number of served files
    std::optional<uint32_t> total_bytes; // 0x21 reply; default: bytes of the served files
    bool flag20 = false;                 // 0x22 reply: bit 0x20 of byte 3
    std::vector<served_file> files;      // served to a file receive, in order
    // Each served file is handed over once, as a real station does: a file
    // whose last block the host acknowledged leaves `files` when the
    // station's next exchange starts (its poll reply then counts the rest).
    bool hand_over_once = false;
    size_t block_size = 2048;            // data bytes per 0x25 block served
    uint32_t response_delay_ms = 5;      // answer this long after the host's last byte
    uint32_t reply_timeout_ms = 1000;    // no ACK for a frame this long: DLE ENQ (0: never)
    int retry_limit = 10;                // unanswered ENQs, or re-sends of one frame, before DLE EOT
    std::vector<fault_rule> faults;
    random_faults random;
};

// ---- what a station saw -------------------------------------------------

struct message_record {
    uint32_t at_ms;
    bytes message;  // seq, type, payload
};

struct stored_file {
    std::string name;        // from the 11-byte field
    std::string name_field;  // the 11 bytes as sent
    uint32_t declared_length = 0;  // bytes 13..16 of the header (0 when the header was short)
    bytes data;
    bool complete = false;   // ended by a MARK_LAST block
    bool aborted = false;    // ended by a MARK_ABORT block
    bool length_matches() const { return data.size() == declared_length; }
    // Whole: ended by its last block and as long as the header said.
    bool whole() const { return complete && length_matches(); }
};

struct station_store {
    std::vector<message_record> messages;  // every frame taken from the host (duplicates once)
    std::vector<stored_file> files;        // files sent to the station, also incomplete ones
    int polls_answered = 0;
    int disconnects = 0;             // 0xF2 addressed to this station, taken
    int broadcast_disconnects = 0;   // 0xF2 "******"
    int receives_served = 0;         // file receives run to the closing EOT
    int sends_taken = 0;             // file sends ended by the host's EOT
    int exchanges_abandoned = 0;     // ended by EOT (either side) or given up
    // Served files whose last block the host acknowledged, in order (a
    // file served again is listed again).
    std::vector<std::string> handed_over;
    std::optional<int16_t> announced_file_count;    // from the last send request
    std::optional<uint32_t> announced_total_bytes;
    std::vector<std::string> faults_applied;  // "kind@point", in order

    std::vector<const stored_file *> whole_files() const;
};

// ---- trace ----------------------------------------------------------------

enum class direction : uint8_t { host_to_station, station_to_host };

struct trace_event {
    direction dir;
    int station = -1;  // the station that sent it (station_to_host), else -1
    unit u;            // decoded from the bytes on the line (the host's as the stations heard them)
    std::string describe() const;
};

struct out_chunk {
    uint32_t at_ms;  // when the bytes go on the line
    bytes data;
    int station = -1;
};

// Byte noise on the line, drawn from a seed (outgoing: stations to host).
struct line_noise {
    uint64_t seed = 1;
    double tx_corrupt_rate = 0.0;  // each byte a station sends: one bit flipped
    double tx_loss_rate = 0.0;     // each byte a station sends: lost
    double rx_corrupt_rate = 0.0;  // each byte the host sends: damaged before the stations hear it
    double rx_loss_rate = 0.0;     // each byte the host sends: lost
};

struct line_config {
    uint32_t frame_gap_ms = 1000;  // a frame with a pause this long inside it is dropped
    line_noise noise;
    line_damage damage;  // multi-bit, burst and burst-loss damage, both directions
};

class station;

class line_emulator {
public:
    explicit line_emulator(line_config cfg = {});
    ~line_emulator();
    line_emulator(const line_emulator &) = delete;
    line_emulator &operator=(const line_emulator &) = delete;

    // Adds a station; returns its index.
    size_t add_station(station_config cfg);
    size_t station_count() const;
    const station_store &store(size_t index) const;
    // Files, reply fields, timing and faults may be changed between exchanges; the ID stays.
    station_config &config(size_t index);
    // Line dropped (fault) or restored.
    bool line_dropped(size_t index) const;
    void restore_line(size_t index);

    // What the host wrote, at `now_ms`. Timers due before it fire first.
    void feed(uint32_t now_ms, const uint8_t *data, size_t count);
    void feed(uint32_t now_ms, const bytes &data) { feed(now_ms, data.data(), data.size()); }
    // Fires the timers due at or before `now_ms` and returns every chunk the
    // stations produced since the last call (unless a sink takes them).
    std::vector<out_chunk> poll(uint32_t now_ms);
    // The earliest timer of any station, if one is armed.
    std::optional<uint32_t> next_deadline() const;

    // Chunks go to the sink as they are made instead of being queued for poll().
    void set_output(std::function<void(const out_chunk &)> sink) { sink_ = std::move(sink); }
    void set_trace(std::function<void(const trace_event &)> hook) { trace_ = std::move(hook); }

    // ---- used by the stations ----
    void emit(int station, uint32_t at_ms, bytes data);

private:
    void fire_timers(uint32_t up_to, bool inclusive);
    void dispatch(const unit &u);
    int find_station(const uint8_t *id) const;
    void make_active(int index, uint32_t at_ms);

    line_config cfg_;
    std::vector<std::unique_ptr<station>> stations_;
    unit_decoder host_decoder_;
    std::vector<unit> units_;
    std::vector<out_chunk> queued_;
    std::function<void(const out_chunk &)> sink_;
    std::function<void(const trace_event &)> trace_;
    int active_ = -1;  // the station the host talks to now
    uint64_t tx_rng_, rx_rng_;
};

// Small deterministic generator (splitmix64), the same on every platform.
uint64_t splitmix64(uint64_t &state);
double unit_interval(uint64_t &state);

}  // namespace tvk::emu
