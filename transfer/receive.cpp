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
#include "transfer/block_hints.h"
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
    show_file_name(ln, name_buffer);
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

// Length of the directory part of `directory`: up to its first line feed.
size_t directory_length(const char *directory) {
    size_t n = 0;
    while (directory[n] != '\0' && directory[n] != '\n') ++n;
    return n;
}

// The local path of `name` (directory, a separator unless the directory
// already ends in one, the name) fits its 260 bytes. An empty directory
// fits nothing.
bool local_path_fits(const char *directory, const char *name) {
    const size_t dir_len = directory_length(directory);
    if (dir_len == 0) return false;
    const bool has_separator = directory[dir_len - 1] == fs::PATH_SEPARATOR;
    return dir_len + (has_separator ? 0 : 1) + std::strlen(name) < LOCAL_PATH_SIZE;
}

constexpr char TEMP_PREFIX[] = ".tvk";
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr char HEX[] = "0123456789ABCDEF";

// A name of the receive's temporary files: ".tvk", 8 upper-case hex digits,
// ".tmp".
bool is_temp_name(const char *name) {
    if (std::strlen(name) != TEMP_NAME_SIZE - 1) return false;
    if (std::memcmp(name, TEMP_PREFIX, 4) != 0 || std::memcmp(name + 12, TEMP_SUFFIX, 4) != 0) return false;
    for (int i = 4; i < 12; ++i)
        if (std::strchr(HEX, name[i]) == nullptr || name[i] == '\0') return false;
    return true;
}

// Removes the temporary files in the directory that no live receive holds:
// those of a receive that was killed (or lost its machine) in the middle of
// a file. One that a receive still writes, in this process or another, is
// held and stays. What cannot be listed or removed stays too: this is
// housekeeping, the receive goes on regardless.
void remove_stale_temp_files(line &ln) {
    const fs::calls &os = *ln.transfer.fs;
    receive_work &work = ln.transfer.receive;
    char name[NAME_BUFFER_SIZE];
    fs::search_result r = os.search_in(work.sweep, work.dir, ".tvk*.tmp", name, sizeof name);
    for (; r == fs::search_result::found; r = os.search_next(work.sweep, name, sizeof name))
        if (is_temp_name(name)) os.remove_unheld(work.dir, name);
    os.search_close(work.sweep);
}

// Creates the temporary file in the receive's directory, exclusively and
// held: a name that exists already is passed over for the next one.
bool create_temp_file(line &ln) {
    const fs::calls &os = *ln.transfer.fs;
    receive_work &work = ln.transfer.receive;
    char *name = work.temp_name;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const uint32_t serial = (tick_ms(ln) << 12) ^ (work.temp_serial++ * 0x9E3779B9u);
        std::memcpy(name, TEMP_PREFIX, 4);
        for (int i = 0; i < 8; ++i) name[4 + i] = HEX[(serial >> (28 - 4 * i)) & 0xF];
        std::memcpy(name + 12, TEMP_SUFFIX, 5);
        const result created = os.create_held(work.dir, name, work.temp);
        if (created == RESULT_OK) return true;
        if (created != RESULT_EXISTS) return false;
    }
    return false;
}

// The received file may take its name: nothing has that name yet, or a
// regular file this process could have written.
bool may_take_name(line &ln, const char *name) {
    const fs::entry_kind k = ln.transfer.fs->kind_of(ln.transfer.receive.dir, name);
    return k == fs::entry_kind::missing || k == fs::entry_kind::regular;
}

bool file_error_set(const line &ln) { return (ln.control.error_word & (ERR_FOPEN | ERR_FREAD)) != 0; }

// Answers the last block of a file; DLE EOT ends the transfer from this side.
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
    refused,   // its name could not be taken: nothing was created, its blocks are not written
    writing,   // the temporary file beside the target takes the blocks
    failed,    // a block or a step of storing it failed: the temporary file goes
    unsure,    // in place under its name, but its directory could not be flushed: not acknowledged
    stored,    // complete, written, flushed, in place under its name, its directory flushed
};

// One file of a receive, from its header to its end, in phases: open (the
// temporary file), the blocks (each written as its run ends), its end (the
// file is stored, then its last block is answered), and the cleanup. The
// file is written to a new temporary file beside its target and takes its
// name only when it is complete and to be kept: an existing file of that
// name (or a FIFO, a link) is never opened, and stays as it was when the
// file fails.
class incoming_file {
public:
    explicit incoming_file(line &ln) : ln_(ln), os_(*ln.transfer.fs), work_(ln.transfer.receive) {}

    // The name from the header in rx_frame. Only a regular file of that name
    // that could be written is replaced; a read-only file, a directory, a
    // link, a FIFO or a device of that name is refused at once and left alone.
    void open(const char *directory) {
        const char *name = ln_.transfer.name_buffer;
        const bool name_ok = take_header_name(ln_) && name_acceptable(name);
        if (name_ok && fs::is_open(work_.dir) && local_path_fits(directory, name) && may_take_name(ln_, name) &&
            create_temp_file(ln_)) {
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
        if (state_ == file_state::writing && os_.write(work_.temp, block.data + DATA_FIRST, n) != RESULT_OK) {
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

    // The block that ends a file the station abandoned, when more files
    // follow: the handler has answered it; the next header comes in
    // ST_RCV_NEXT.
    result abandoned() { return RESULT_FILE_LOST; }

    // The last block of a file (or the abandoned last block of the
    // transfer), answered only here. A station told that a file arrived may
    // delete its copy, so the file is stored first: written, flushed to the
    // disk, in place under its name and its directory flushed. A failure
    // there, or an error of an earlier file of this call, answers the block
    // with DLE EOT, which ends the transfer. After the last file of the
    // transfer the station's closing EOT is awaited.
    result end_of_file(bool last_of_transfer) {
        if (!aborted_ && !file_error_set(ln_)) store();
        if (file_error_set(ln_)) {
            answer_last_block(ln_, EOT);
            return RESULT_FAILED;  // refused: the transfer is over, the file not kept
        }
        answer_last_block(ln_, ACK);
        // Only a closed port refuses the ACK: there is no line left to wait
        // for the next header or the EOT on. A stored file stays on disk;
        // one the station abandoned does not.
        if (ln_.link.run_status() == RUN_FAILED || !last_of_transfer)
            return aborted_ ? RESULT_FILE_LOST : RESULT_OK;
        TVK_TRY(receive_exchange(ln_));
        return aborted_ ? RESULT_FILE_LOST : RESULT_OK;  // the station closed the transfer
    }

    // A file that was stored and acknowledged stays, also when the transfer
    // fails afterwards (no closing EOT, an unexpected header): the station
    // has been told that it arrived. A temporary file goes.
    result finish(result outcome) {
        if (state_ == file_state::writing || state_ == file_state::failed)
            os_.remove_held(work_.dir, work_.temp, work_.temp_name);
        if (fs::is_open(work_.temp)) os_.close(work_.temp);
        work_.temp = fs::NO_FILE;
        const bool lost = state_ != file_state::stored;
        return lost && outcome == RESULT_OK ? RESULT_FILE_LOST : outcome;
    }

private:
    // The complete file is stored. Renamed while it is still held, so that
    // no other receive's sweep can take it between its close and its rename;
    // closed once stored (an error of that close changes nothing that is on
    // the disk). A failure is a write failure of its last block.
    void store() {
        if (state_ != file_state::writing) return;
        if (os_.sync(work_.temp) != RESULT_OK ||
            os_.rename_held(work_.dir, work_.temp, work_.temp_name, ln_.transfer.name_buffer) != RESULT_OK) {
            fail_store(file_state::failed);
            return;
        }
        // In place: the temporary name is gone, an older file of that name
        // replaced. Until the directory is flushed the rename may not
        // survive a power cut, so without that the block is not acknowledged;
        // the complete file stays (the older one cannot come back).
        if (os_.sync_directory(work_.dir) != RESULT_OK) {
            fail_store(file_state::unsure);
            return;
        }
        os_.close(work_.temp);
        work_.temp = fs::NO_FILE;
        state_ = file_state::stored;
    }
    void fail_store(file_state s) {
        set_error(ln_, ERR_FOPEN | ERR_FREAD);
        state_ = s;
    }

    line &ln_;
    const fs::calls &os_;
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

    hint_file_start(ln);  // what its first block likely is, for the waits
    incoming_file file(ln);
    file.open(directory);
    for (;;) {
        if (receive_exchange(ln) != RESULT_OK) return file.finish(RESULT_FAILED);
        file.take_block(rcvprm);
        const uint8_t m = rcv_desc.last_marker;
        if (m != MARK_LAST && m != MARK_ABORT) continue;
        const bool last_of_transfer = rcv_desc.files_done == rcv_desc.files_expected;
        if (m == MARK_ABORT && !last_of_transfer) return file.finish(file.abandoned());
        return file.finish(file.end_of_file(last_of_transfer));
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

    // The directory is opened once: every file of the call goes where it
    // was when the call began, whatever happens to its path meanwhile. One
    // that cannot be opened refuses each file as one that cannot be created.
    const fs::calls &os = *ln.transfer.fs;
    receive_work &work = ln.transfer.receive;
    if (rcvprm->file_count > 0 && os.open_directory(work.dir, directory, directory_length(directory)) == RESULT_OK)
        remove_stale_temp_files(ln);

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
    if (fs::is_open(work.dir)) os.close_directory(work.dir);
    return outcome;
}

}  // namespace tvk
