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
    const rx_frame_t &header = ln.link.rx_frame();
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
bool build_local_path(receive_work_t &work, const char *directory, const char *name, size_t *name_at) {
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
    receive_work_t &work = ln.transfer.receive;
    std::memcpy(work.temp_path, work.local_path, name_at);
    char *name = work.temp_path + name_at;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const uint32_t serial = (tick_ms(ln) << 12) ^ (work.temp_serial++ * 0x9E3779B9u);
        std::memcpy(name, ".tvk", 4);
        for (int i = 0; i < 8; ++i) name[4 + i] = HEX[(serial >> (28 - 4 * i)) & 0xF];
        std::memcpy(name + 12, ".tmp", 5);
        const fs::create_result r = fs::create_new(work.temp_path, work.temp);
        if (r == fs::create_result::created) return true;
        if (r == fs::create_result::failed) return false;
    }
    return false;
}

// The received file may take local_path: nothing has that name yet, or a
// regular file this process could have written.
bool may_take_name(const receive_work_t &work) {
    const fs::entry_kind k = fs::kind_of(work.local_path);
    return k == fs::entry_kind::missing || k == fs::entry_kind::regular;
}

// The complete file takes its name: the temporary file is closed and moved
// over local_path. False when either step fails (the file is not kept).
bool put_in_place(receive_work_t &work) {
    const int closed = fs::close(work.temp);
    work.temp = fs::NO_FILE;
    return closed == 0 && fs::rename_replace(work.temp_path, work.local_path) == 0;
}

bool file_error_set(const line &ln) { return (ln.control.error_word & (ERR_FOPEN | ERR_FREAD)) != 0; }

// Ends the transfer from this side: the answer to the last block.
void answer_last_block(line &ln, uint8_t ctl) {
    if (send_control(ln, ctl) != 0 || ctl == EOT) fail_run(ln);
}

}  // namespace

void build_receive_request(line &ln) {
    uint8_t *m = current_slot(ln);
    m[0] = next_seq(ln);
    m[1] = TYPE_RECEIVE_REQUEST;
    std::memcpy(m + 2, ln.transfer.rcv_desc.station_id, 6);
    set_current_length(ln, 8);
}

int32_t receive_exchange(line &ln) {
    pump_line_messages(ln);
    // Every run, also a continuing one, starts with a fresh retry budget.
    uint8_t state = ln.link.link_state();
    if (ln.transfer.rcv_desc.continuing == 0) {
        restart_sequence(ln);  // the request of a new transfer carries 32
        build_receive_request(ln);
        if (!open_exchange(ln, send_frame)) return -1;
        state = ST_RCV_REQ;
    }
    start_run(ln, state);
    run_exchange(ln);
    return ln.link.run_status() == RUN_OK ? 0 : -1;
}

int32_t receive_file(line &ln, const char *directory, const tvk_rcvprm *rcvprm) {
    transfer_part &t = ln.transfer;
    rcv_desc_t &rcv_desc = t.rcv_desc;
    receive_work_t &work = t.receive;
    int32_t r = receive_exchange(ln);  // the file header
    rcv_desc.continuing = 1;
    if (r == -1) return -1;

    // The file is written to a new temporary file beside its target and takes
    // its name only when it is complete and to be kept: an existing file of
    // that name (or a FIFO, a link) is never opened, and stays as it was when
    // the file fails.
    bool failed = false;
    bool created = false;  // the temporary file exists
    bool kept = false;     // the complete file is in place under its name
    const bool name_ok = take_header_name(ln) && name_acceptable(t.name_buffer);
    size_t name_at = 0;
    // Only a regular file of that name that could be written is replaced; a
    // read-only file, a directory, a link, a FIFO or a device of that name is
    // refused at once and left alone.
    if (!name_ok || !build_local_path(work, directory, t.name_buffer, &name_at) || !may_take_name(work) ||
        !create_temp_file(ln, name_at)) {
        set_error(ln, ERR_FOPEN);
        failed = true;
    } else {
        created = true;
    }

    // A file whose last block is written is closed and renamed before that
    // block is answered where the answer waits for it (the last file); a
    // failure there is a write failure of that block.
    auto complete_file = [&]() {
        if (failed || !put_in_place(work)) {
            if (!failed) set_error(ln, ERR_FOPEN | ERR_FREAD);
            failed = true;
            return;
        }
        kept = true;
    };

    bool final_ack = false;  // the last block is acknowledged; EOT awaited
    bool aborted = false;    // the station abandoned the file
    int32_t result = 0;
    for (;;) {
        r = receive_exchange(ln);
        if (r == -1) {
            result = -1;
            break;
        }
        if (final_ack) {
            result = aborted ? -2 : 0;  // the station closed the transfer
            break;
        }
        // The handler refuses blocks without a marker, so length >= 3.
        const rx_frame_t &block = ln.link.rx_frame();
        const size_t n = block.length > DATA_FIRST ? block.length - DATA_FIRST : 0;
        if (!failed && !fs::write_all(work.temp, block.data + DATA_FIRST, n)) {
            set_error(ln, ERR_FOPEN | ERR_FREAD);
            failed = true;
        }
        // The 32-bit count runs round after 2 GiB instead of overflowing.
        progress_counts &progress = ln.control.progress_record;
        progress.done = static_cast<int32_t>(static_cast<uint32_t>(progress.done) + static_cast<uint32_t>(n));
        if (progress_wanted(rcvprm->total_bytes)) post_progress(ln);

        const uint8_t m = rcv_desc.last_marker;
        const bool last_of_transfer = rcv_desc.files_done == rcv_desc.files_expected;
        if (m == MARK_ABORT) {
            set_error(ln, ERR_PEERABORT);
            aborted = true;
        }
        if (m != MARK_LAST && m != MARK_ABORT) continue;
        if (!last_of_transfer) {
            // Acknowledged by the handler; the next header comes in ST_RCV_NEXT.
            if (!aborted) complete_file();
            result = aborted ? -2 : 0;
            break;
        }
        // The last block of the transfer: answered only now that it is
        // written and the file is in place. An error of an earlier file of
        // this call refuses it as well.
        if (!aborted && !file_error_set(ln)) complete_file();
        if (file_error_set(ln)) {
            answer_last_block(ln, EOT);
            result = -2;  // refused: not kept, whatever was written
            break;
        }
        answer_last_block(ln, ACK);
        if (ln.link.run_status() == RUN_FAILED) {
            // Only a closed port refuses the ACK: there is no line left to
            // wait for the EOT on. A whole file stays on disk; one the
            // station abandoned does not.
            result = aborted ? -2 : 0;
            break;
        }
        final_ack = true;
    }

    // A file that was received whole, written and acknowledged stays, also
    // when the transfer fails afterwards (no closing EOT, an unexpected
    // header): the station has been told that it arrived.
    if (fs::is_open(work.temp)) fs::close(work.temp);
    work.temp = fs::NO_FILE;
    if (created && !kept) fs::remove_file(work.temp_path);
    if (failed && result != -1) result = -2;
    return result;
}

int32_t file_receive(line &ln, const char *directory, const tvk_rcvprm *rcvprm) {
    rcv_desc_t &rcv_desc = ln.transfer.rcv_desc;
    std::memcpy(rcv_desc.station_id, rcvprm->station_id, 6);
    rcv_desc.files_expected = rcvprm->file_count;
    rcv_desc.continuing = 0;

    ln.control.progress_record.active = 0;
    if (progress_wanted(rcvprm->total_bytes)) {
        progress_start(ln, rcvprm->total_bytes);
        post_progress(ln);
    }

    rcv_desc.files_done = 0;
    int32_t outcome = 0;
    while (rcv_desc.files_done < rcvprm->file_count) {
        pump_line_messages(ln);
        ++rcv_desc.files_done;
        const int32_t r = receive_file(ln, directory, rcvprm);
        if (r == -2) {
            outcome = -1;
        } else if (r == -1) {
            outcome = -1;
            break;
        }
    }

    return outcome == 0 ? 0 : RESULT_FAILED;
}

}  // namespace tvk
