// The block readers of the send loop.
#include "transfer/block_reader.h"

#include <cstring>

#include "control/control.h"
#include "line.h"
#include "transfer/names.h"
#include "transfer/prepare.h"
#include "transfer/records.h"
#include "transfer/srecord.h"
#include "transfer/text_line.h"

namespace tvk {

namespace {

// One line of at most CONFIG_LINE_MAX bytes, letters a..z upper-cased
// (buffer: CONFIG_LINE_MAX + 1 bytes), and the file bytes it took.
result read_config_line_counted(file_reader &file, char *buffer, long *consumed) {
    TVK_TRY(read_text_line(file, buffer, CONFIG_LINE_MAX, consumed));
    // The line's bytes up to its terminator occupy as many bytes as the file
    // gave (CR LF became LF NUL).
    for (long i = 0; i < *consumed; ++i) buffer[i] = ascii_upper(buffer[i]);
    return RESULT_OK;
}

}  // namespace

result fill_srecord_block(line &ln, uint8_t *buffer, int capacity, int32_t *length_out, file_reader &file) {
    std::memset(buffer, 0, FRAME_MAX);
    int fill = 0;
    for (bool first = true;; first = false) {
        if (!first && reader_at_end(file)) break;
        int kind = 0;
        const int produced = convert_srecord(ln.transfer.srec, buffer + fill, file, &kind, ln.transfer.map_limit);
        if (kind == SREC_DATA || kind == SREC_END)
            fill += produced;
        else if (kind != SREC_LEFT_OUT)
            return RESULT_FAILED;
        // Whole records only: stop with the first one past capacity - 23, and
        // never let the next one run past the buffer.
        if (fill > capacity - 23 || fill + SREC_RECORD_MAX > static_cast<int>(FRAME_MAX)) break;
    }
    *length_out = fill;
    return RESULT_OK;
}

block_status read_block(line &ln, int mode) {
    transfer_part &t = ln.transfer;
    uint8_t *file_buffer = t.file_buffer;
    send_desc &snd_desc = t.snd_desc;
    block_reader &reader = t.reader;
    file_reader &file = reader.file;
    int32_t length = 0;
    bool ok = reader_is_open(file);
    if (!ok) {
        // nothing to read from
    } else if (mode == MODE_SREC) {
        ok = fill_srecord_block(ln, file_buffer, SEND_BLOCK_SIZE, &length, file) == RESULT_OK;
    } else if (mode == MODE_TEXT) {
        long consumed = 0;
        ok = read_config_line_counted(file, reinterpret_cast<char *>(file_buffer), &consumed) == RESULT_OK;
        length = static_cast<int32_t>(consumed);
    } else {
        const int64_t n = reader_read(file, file_buffer, SEND_BLOCK_SIZE);
        ok = n >= 0;
        length = static_cast<int32_t>(n);
    }
    if (!ok) {
        // An abort block carries no data.
        snd_desc.block_length = 0;
        return block_status::failed;
    }
    snd_desc.block_length = length;
    const int64_t position = file.consumed;
    // The 32-bit count runs round after 2 GiB instead of overflowing.
    progress_counts &progress = ln.control.progress_record;
    progress.done = static_cast<int32_t>(static_cast<uint32_t>(progress.done) +
                                         static_cast<uint32_t>(position - reader.block_end));
    reader.block_end = position;
    return reader_at_end(file) ? block_status::last : block_status::more;
}

}  // namespace tvk
