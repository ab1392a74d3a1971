// File receive: one receive request, then per file a header and its data
// blocks. The state machine answers the station and ends one run per header
// and per block; between two runs the file is created and the block written.
#include <cstdio>
#include <cstring>

#include "control/control.h"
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

char (&local_path)[LOCAL_PATH_SIZE] = the_transfer.local_path;

// Copies up to `max` header bytes from `first` into name_buffer at `at`,
// stopping at a space or at the end of the frame. A control character (NUL
// included) makes the name unusable: a station's name must not be cut short
// or carry terminal codes into a file name.
size_t copy_name_part(uint16_t first, size_t max, size_t at, bool &hostile) {
    size_t n = 0;
    while (n < max && first + n < rx_frame.length) {
        const uint8_t b = rx_frame.data[first + n];
        if (b == ' ') break;
        if (b < 0x20 || b == 0x7F) hostile = true;
        name_buffer[at + n] = static_cast<char>(b);
        ++n;
    }
    return n;
}

// name_buffer from the 11-byte name field of the header in rx_frame:
// base up to its first space, '.', extension up to its first space; no dot
// without an extension. Returns false when the name holds control characters.
bool take_header_name() {
    bool hostile = false;
    size_t n = copy_name_part(NAME_FIRST, 8, 0, hostile);
    name_buffer[n++] = '.';
    const size_t ext = copy_name_part(EXT_FIRST, 3, n, hostile);
    if (ext == 0)
        --n;  // no extension: no dot
    else
        n += ext;
    name_buffer[n] = '\0';
    cur_file_name = name_buffer;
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
// already ends in one, and the name. False when the directory is empty or the
// path does not fit.
bool build_local_path(const char *directory, const char *name) {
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
    return true;
}

bool file_error_set() { return (error_word & (ERR_FOPEN | ERR_FREAD)) != 0; }

// Writes one block's data; false when not every byte went to the file.
bool write_block(std::FILE *file, const uint8_t *data, size_t n) {
    if (n == 0) return true;
    return std::fwrite(data, 1, n, file) == n;
}

// Ends the transfer from this side: the answer to the last block.
void answer_last_block(uint8_t ctl) {
    if (send_control(ctl) != 0 || ctl == EOT) fail_run();
}

}  // namespace

void build_receive_request() {
    uint8_t *m = current_slot();
    m[0] = next_seq();
    m[1] = TYPE_RECEIVE_REQUEST;
    std::memcpy(m + 2, rcv_desc.station_id, 6);
    set_current_length(8);
}

int32_t receive_exchange() {
    pump_messages();
    if (rcv_desc.continuing == 0) {
        seq_no = 255;  // the request of a new transfer carries 32
        build_receive_request();
        if (!send_opening(send_frame)) return -1;
        link_state = ST_RCV_REQ;
    }
    // Every run, also a continuing one, starts with a fresh retry budget.
    start_run(link_state);
    run_exchange();
    return run_status == RUN_OK ? 0 : -1;
}

int32_t receive_file(const char *directory, const tvk_rcvprm *rcvprm) {
    int32_t r = receive_exchange();  // the file header
    rcv_desc.continuing = 1;
    if (r == -1) return -1;

    bool failed = false;
    std::FILE *file = nullptr;
    const bool name_ok = take_header_name() && name_acceptable(name_buffer);
    if (!name_ok || !build_local_path(directory, name_buffer)) {
        set_error(ERR_FOPEN);
        failed = true;
    } else {
        file = fs::create_for_write(local_path);
        if (file == nullptr) {
            set_error(ERR_FOPEN);
            failed = true;
        } else {
            // Unbuffered: a block that cannot be written is seen at its own
            // write, before the station is told it arrived.
            std::setvbuf(file, nullptr, _IONBF, 0);
        }
    }

    bool final_ack = false;  // the last block is acknowledged; EOT awaited
    bool aborted = false;    // the station abandoned the file
    int32_t result = 0;
    for (;;) {
        r = receive_exchange();
        if (r == -1) {
            result = -1;
            break;
        }
        if (final_ack) {
            result = aborted ? -2 : 0;  // the station closed the transfer
            break;
        }
        // The handler refuses blocks without a marker, so length >= 3.
        const size_t n = rx_frame.length > DATA_FIRST ? rx_frame.length - DATA_FIRST : 0;
        if (!failed && !write_block(file, rx_frame.data + DATA_FIRST, n)) {
            set_error(ERR_FOPEN | ERR_FREAD);
            failed = true;
        }
        // The 32-bit count runs round after 2 GiB instead of overflowing.
        progress_record.done =
            static_cast<int32_t>(static_cast<uint32_t>(progress_record.done) + static_cast<uint32_t>(n));
        if (progress_wanted(rcvprm->total_bytes)) post_progress();

        const uint8_t m = rcv_desc.last_marker;
        const bool last_of_transfer = rcv_desc.files_done == rcv_desc.files_expected;
        if (m == MARK_ABORT) {
            set_error(ERR_PEERABORT);
            aborted = true;
        }
        if (m != MARK_LAST && m != MARK_ABORT) continue;
        if (!last_of_transfer) {
            // Acknowledged by the handler; the next header comes in ST_RCV_NEXT.
            result = aborted ? -2 : 0;
            break;
        }
        // The last block of the transfer: answered only now that it is written.
        if (file_error_set()) {
            answer_last_block(EOT);
            result = -2;  // refused: not kept, whatever was written
            break;
        }
        answer_last_block(ACK);
        if (run_status == RUN_FAILED) {
            // Only a closed port refuses the ACK: there is no line left to
            // wait for the EOT on. A whole file stays on disk; one the
            // station abandoned does not.
            result = aborted ? -2 : 0;
            break;
        }
        final_ack = true;
    }

    if (file != nullptr && std::fclose(file) != 0 && !failed) {
        set_error(ERR_FOPEN | ERR_FREAD);
        failed = true;
    }
    if (failed && result != -1) result = -2;
    if (result != 0 && file != nullptr) fs::remove_file(local_path);
    return result;
}

}  // namespace tvk

extern "C" TVK_API(int32_t) tvk_filerecv(const char *directory, const tvk_rcvprm *rcvprm) {
    using namespace tvk;
    reset_call_status();
    if (directory == nullptr || rcvprm == nullptr) return RESULT_BAD_ARGUMENT;

    std::memcpy(rcv_desc.station_id, rcvprm->station_id, 6);
    rcv_desc.files_expected = rcvprm->file_count;
    rcv_desc.continuing = 0;

    progress_record.active = 0;
    if (progress_wanted(rcvprm->total_bytes)) {
        progress_start(rcvprm->total_bytes);
        post_progress();
    }

    rcv_desc.files_done = 0;
    int32_t outcome = 0;
    while (rcv_desc.files_done < rcvprm->file_count) {
        pump_messages();
        ++rcv_desc.files_done;
        const int32_t r = receive_file(directory, rcvprm);
        if (r == -2) {
            outcome = -1;
        } else if (r == -1) {
            outcome = -1;
            break;
        }
    }

    if (take_stop_request()) return RESULT_STOPPED;
    return outcome == 0 ? 0 : RESULT_FAILED;
}
