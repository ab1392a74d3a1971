// File receive: one receive request, then per file a header and its data
// blocks. The state machine answers the station and ends one run per header
// and per block; between two runs the file is created and the block written.
#include <cstring>

#include "control/control.h"
#include "line.h"
#include "link/link.h"
#include "link/run.h"
#include "port/port.h"
#include "tarvik32.h"
#include "platform/fs.h"
#include "transfer/names.h"
#include "transfer/receive.h"
#include "transfer/records.h"

namespace tvk {

namespace {

constexpr uint8_t TYPE_RECEIVE_REQUEST = 0x23;
constexpr uint16_t NAME_FIRST = 2;       // header bytes 2..9: base name
constexpr uint16_t EXT_FIRST = 10;       // header bytes 10..12: extension
constexpr uint16_t DATA_FIRST = 3;       // data block: seq, type, marker, data

// Copies up to `max` header bytes from `first` into name_buffer at `at`,
// stopping at a space or at the end of the frame. A control character (NUL
// included) makes the name unusable: a station's name must not be cut short
// or carry terminal codes into a file name.
size_t copy_name_part(line &ln, uint16_t first, size_t max, size_t at, bool &hostile) {
    const rx_message &header = ln.link.rx_frame();
    size_t n = 0;
    while (n < max && first + n < header.length) {
        const uint8_t b = header.data[first + n];
        if (b == ' ') break;
        if (b < 0x20 || b == 0x7F) hostile = true;
        ln.transfer.name_buffer[at + n] = static_cast<char>(b);
        ++n;
    }
    return n;
}

// name_buffer from the 11-byte name field of the header in rx_frame:
// base up to its first space, '.', extension up to its first space; no dot
// without an extension. Returns false when the name holds control characters.
bool take_header_name(line &ln) {
    char *name_buffer = ln.transfer.name_buffer;
    bool hostile = false;
    size_t n = copy_name_part(ln, NAME_FIRST, 8, 0, hostile);
    name_buffer[n++] = '.';
    const size_t ext = copy_name_part(ln, EXT_FIRST, 3, n, hostile);
    if (ext == 0)
        --n;  // no extension: no dot
    else
        n += ext;
    name_buffer[n] = '\0';
    ln.control.cur_file_name = name_buffer;
    return !hostile;
}

// Names the station must not choose: they would leave the directory, name
// the directory itself, or name a device.
bool name_acceptable(const char *name) {
    if (name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') return false;
    return !(fs::DEVICE_NAMES_RESERVED && is_device_name(name));
}

// local_path = directory (cut at its first line feed), a separator unless it
// already ends in one, and the name; *name_at where the name starts. False
// when the directory is empty or the path does not fit.
bool build_local_path(receive_work &work, const char *directory, const char *name, size_t *name_at) {
    char *local_path = work.local_path;
    size_t dir_len = 0;
    while (directory[dir_len] != '\0' && directory[dir_len] != '\n') ++dir_len;
    if (dir_len == 0) return false;
    const bool has_separator = directory[dir_len - 1] == fs::PATH_SEPARATOR;
    const size_t name_len = std::strlen(name);
    const size_t total = dir_len + (has_separator ? 0 : 1) + name_len;
    if (total >= LOCAL_PATH_SIZE) return false;
    std::memcpy(local_path, directory, dir_len);
    size_t n = dir_len;
    if (!has_separator) local_path[n++] = fs::PATH_SEPARATOR;
    std::memcpy(local_path + n, name, name_len);
    local_path[n + name_len] = '\0';
    *name_at = n;
    return true;
}

// Creates the temporary file in the directory of local_path (its first
// name_at bytes), exclusively: a name that exists already is passed over
// for the next one.
bool create_temp_file(line &ln, size_t name_at) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    receive_work &work = ln.transfer.receive;
    std::memcpy(work.temp_path, work.local_path, name_at);
    char *name = work.temp_path + name_at;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const uint32_t serial = (tick_ms(ln) << 12) ^ (work.temp_serial++ * 0x9E3779B9u);
        std::memcpy(name, ".tvk", 4);
        for (int i = 0; i < 8; ++i) name[4 + i] = HEX[(serial >> (28 - 4 * i)) & 0xF];
        std::memcpy(name + 12, ".tmp", 5);
        const result created = fs::create_new(work.temp_path, work.temp);
        if (created == RESULT_OK) return true;
        if (created != RESULT_EXISTS) return false;
    }
    return false;
}

// The received file may take local_path: nothing has that name yet, or a
// regular file this process could have written.
bool may_take_name(const receive_work &work) {
    const fs::entry_kind k = fs::kind_of(work.local_path);
    return k == fs::entry_kind::missing || k == fs::entry_kind::regular;
}

// The complete file takes its name: the temporary file is closed and moved
// over local_path. False when either step fails (the file is not kept).
bool put_in_place(receive_work &work) {
    const result closed = fs::close(work.temp);
    work.temp = fs::NO_FILE;
    return closed == RESULT_OK && fs::rename_replace(work.temp_path, work.local_path) == RESULT_OK;
}

bool file_error_set(const line &ln) { return (ln.control.error_word & (ERR_FOPEN | ERR_FREAD)) != 0; }

// Ends the transfer from this side: the answer to the last block.
void answer_last_block(line &ln, uint8_t ctl) {
    if (send_control(ln, ctl) != RESULT_OK || ctl == EOT) fail_run(ln);
}

}  // namespace

void build_receive_request(line &ln) {
    uint8_t *m = current_slot(ln);
    m[0] = next_seq(ln);
    m[1] = TYPE_RECEIVE_REQUEST;
    std::memcpy(m + 2, ln.transfer.rcv_desc.station_id, STATION_ID_LEN);
    set_current_length(ln, 8);
}

result receive_exchange(line &ln) {
    pump_line_messages(ln);
    // Every run, also a continuing one, starts with a fresh retry budget.
    uint8_t state = ln.link.link_state();
    if (ln.transfer.rcv_desc.continuing == 0) {
        restart_sequence(ln);  // the request of a new transfer carries 32
        build_receive_request(ln);
        if (!open_exchange(ln, send_frame)) return RESULT_FAILED;
        state = ST_RCV_REQ;
    }
    start_run(ln, state);
    run_exchange(ln);
    return ln.link.run_status() == RUN_OK ? RESULT_OK : RESULT_FAILED;
}

namespace {

// What became of the file being received.
enum class file_state {
    refused,  // its name could not be taken: nothing was created, its blocks are not written
    writing,  // the temporary file beside the target takes the blocks
    failed,   // a block or the final step failed: the temporary file goes
    kept,     // complete, written and in place under its name
};

// One file of a receive, from its header to its end, in phases: open (the
// temporary file), the blocks (each written as its run ends), its end (the
// file takes its name; the last of the transfer is answered only then), and
// the cleanup. The file is written to a new temporary file beside its target
// and takes its name only when it is complete and to be kept: an existing
// file of that name (or a FIFO, a link) is never opened, and stays as it was
// when the file fails.
class incoming_file {
public:
    explicit incoming_file(line &ln) : ln_(ln), work_(ln.transfer.receive) {}

    // The name from the header in rx_frame. Only a regular file of that name
    // that could be written is replaced; a read-only file, a directory, a
    // link, a FIFO or a device of that name is refused at once and left alone.
    void open(const char *directory) {
        const bool name_ok = take_header_name(ln_) && name_acceptable(ln_.transfer.name_buffer);
        size_t name_at = 0;
        if (name_ok && build_local_path(work_, directory, ln_.transfer.name_buffer, &name_at) &&
            may_take_name(work_) && create_temp_file(ln_, name_at)) {
            state_ = file_state::writing;
        } else {
            set_error(ln_, ERR_FOPEN);
            state_ = file_state::refused;
        }
    }

    // The data block the run ended with: written (while the file is being
    // written) and counted for the progress messages.
    void take_block(const tvk_rcvprm *rcvprm) {
        // The handler refuses blocks without a marker, so length >= 3.
        const rx_message &block = ln_.link.rx_frame();
        const size_t n = block.length > DATA_FIRST ? block.length - DATA_FIRST : 0;
        if (state_ == file_state::writing && fs::write_all(work_.temp, block.data + DATA_FIRST, n) != RESULT_OK) {
            set_error(ln_, ERR_FOPEN | ERR_FREAD);
            state_ = file_state::failed;
        }
        // The 32-bit count runs round after 2 GiB instead of overflowing.
        progress_counts &progress = ln_.control.progress_record;
        progress.done = static_cast<int32_t>(static_cast<uint32_t>(progress.done) + static_cast<uint32_t>(n));
        if (progress_wanted(rcvprm->total_bytes)) post_progress(ln_);
        if (ln_.transfer.rcv_desc.last_marker == MARK_ABORT) {
            set_error(ln_, ERR_PEERABORT);
            aborted_ = true;
        }
    }

    // The last block of a file that is not the last of the transfer: already
    // acknowledged by the handler; the next header comes in ST_RCV_NEXT.
    result end_of_file() {
        if (!aborted_) take_name();
        return aborted_ ? RESULT_FILE_LOST : RESULT_OK;
    }

    // The last block of the transfer: answered only now that it is written
    // and the file is in place (an error of an earlier file of this call
    // refuses it as well), then the station's closing EOT.
    result end_of_transfer() {
        if (!aborted_ && !file_error_set(ln_)) take_name();
        if (file_error_set(ln_)) {
            answer_last_block(ln_, EOT);
            return RESULT_FILE_LOST;  // refused: not kept, whatever was written
        }
        answer_last_block(ln_, ACK);
        // Only a closed port refuses the ACK: there is no line left to wait
        // for the EOT on. A whole file stays on disk; one the station
        // abandoned does not.
        if (ln_.link.run_status() == RUN_FAILED) return aborted_ ? RESULT_FILE_LOST : RESULT_OK;
        TVK_TRY(receive_exchange(ln_));
        return aborted_ ? RESULT_FILE_LOST : RESULT_OK;  // the station closed the transfer
    }

    // A file that was received whole, written and acknowledged stays, also
    // when the transfer fails afterwards (no closing EOT, an unexpected
    // header): the station has been told that it arrived. Any other
    // temporary file goes.
    result finish(result outcome) {
        if (fs::is_open(work_.temp)) fs::close(work_.temp);
        work_.temp = fs::NO_FILE;
        if (state_ == file_state::writing || state_ == file_state::failed) fs::remove_file(work_.temp_path);
        const bool lost = state_ == file_state::refused || state_ == file_state::failed;
        return lost && outcome != RESULT_FAILED ? RESULT_FILE_LOST : outcome;
    }

private:
    // The complete file takes its name; a failure there is a write failure
    // of its last block.
    void take_name() {
        if (state_ != file_state::writing) return;
        if (put_in_place(work_)) {
            state_ = file_state::kept;
            return;
        }
        set_error(ln_, ERR_FOPEN | ERR_FREAD);
        state_ = file_state::failed;
    }

    line &ln_;
    receive_work &work_;
    file_state state_ = file_state::refused;
    bool aborted_ = false;  // the station abandoned the file
};

}  // namespace

result receive_one_file(line &ln, const char *directory, const tvk_rcvprm *rcvprm) {
    const result header = receive_exchange(ln);  // the file header
    receive_desc &rcv_desc = ln.transfer.rcv_desc;
    rcv_desc.continuing = 1;
    TVK_TRY(header);

    incoming_file file(ln);
    file.open(directory);
    for (;;) {
        if (receive_exchange(ln) != RESULT_OK) return file.finish(RESULT_FAILED);
        file.take_block(rcvprm);
        const uint8_t m = rcv_desc.last_marker;
        if (m != MARK_LAST && m != MARK_ABORT) continue;
        const bool last_of_transfer = rcv_desc.files_done == rcv_desc.files_expected;
        return file.finish(last_of_transfer ? file.end_of_transfer() : file.end_of_file());
    }
}

result receive_files(line &ln, const char *directory, const tvk_rcvprm *rcvprm) {
    receive_desc &rcv_desc = ln.transfer.rcv_desc;
    std::memcpy(rcv_desc.station_id, rcvprm->station_id, STATION_ID_LEN);
    rcv_desc.files_expected = rcvprm->file_count;
    rcv_desc.continuing = 0;

    ln.control.progress_record.active = 0;
    if (progress_wanted(rcvprm->total_bytes)) {
        progress_start(ln, rcvprm->total_bytes);
        post_progress(ln);
    }

    rcv_desc.files_done = 0;
    result outcome = RESULT_OK;
    while (rcv_desc.files_done < rcvprm->file_count) {
        pump_line_messages(ln);
        ++rcv_desc.files_done;
        const result r = receive_one_file(ln, directory, rcvprm);
        if (r == RESULT_FILE_LOST) {
            outcome = RESULT_FAILED;  // the next file may still arrive
        } else if (r == RESULT_FAILED) {
            outcome = RESULT_FAILED;
            break;
        }
    }
    return outcome;
}

}  // namespace tvk
