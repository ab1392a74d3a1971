// File send: the files matching a pattern go to one station in one transfer
// (send request, then per file a header and its data blocks, DLE EOT after
// the last block of the last file). Block k+1 is read from the file while
// block k waits for its acknowledgement.
#include <climits>
#include <cstring>

#include "control/control.h"
#include "line.h"
#include "link/link.h"
#include "link/run.h"
#include "port/port.h"
#include "tarvik32.h"
#include "platform/fs.h"
#include "transfer/send_walk.h"
#include "transfer/prepare.h"
#include "transfer/records.h"
#include "transfer/send.h"

namespace tvk {

namespace {

bool all_zero(const uint8_t *id) {
    for (int i = 0; i < 6; ++i)
        if (id[i] != 0) return false;
    return true;
}

// The transfer is over for this side. A transfer left resting between files
// (or awaiting a block's answer) no longer holds the link: later exchanges,
// a disconnect among them, may start.
void close_transfer(line &ln) {
    snd_desc_t &snd_desc = ln.transfer.snd_desc;
    std::memset(snd_desc.station_id, 0, sizeof snd_desc.station_id);
    const uint8_t state = ln.link.link_state();
    if (state == ST_SND_HEAD || state == ST_SND_DATA || state == ST_SND_REQ) enter_state(ln, ST_IDLE);
}

}  // namespace

int32_t send_exchange(line &ln) {
    snd_desc_t &snd_desc = ln.transfer.snd_desc;
    pump_line_messages(ln);
    if (snd_desc.continuing == 0) {
        restart_sequence(ln);  // the request of a new transfer carries 32
        build_send_request(ln);
        if (!open_exchange(ln, send_frame)) return -1;
        snd_desc.exchange = ln.link.exchanges_opened();
        start_run(ln, ST_SND_REQ);
    } else {
        resume_run(ln);
        if (last_sent_marker(ln) == MARK_LAST) {
            // The previous file has ended: this one starts with its header,
            // the first message of this call's exchange when the transfer
            // was left open by an earlier call. Nothing that waits now
            // answers it.
            port_purge(ln, false, true);
            send_header(ln);
            if (ln.link.run_status() == RUN_FAILED) return -1;
        }
        // retry_count and repeat_pending carry on from the previous run.
    }
    run_exchange(ln);
    return ln.link.run_status() == RUN_OK ? 0 : -1;
}

int32_t send_file(line &ln, const char *path, const tvk_sndprm *sndprm) {
    transfer_part &t = ln.transfer;
    snd_desc_t &snd_desc = t.snd_desc;
    progress_counts &progress = ln.control.progress_record;
    pump_line_messages(ln);
    // Any other exchange since (a poll, a receive, a disconnect) has closed
    // the open transfer: the station has left it, and the transmit slots no
    // longer hold its frames. This file opens a new one.
    if (!all_zero(snd_desc.station_id) && snd_desc.exchange != ln.link.exchanges_opened()) close_transfer(ln);
    if (!all_zero(snd_desc.station_id) && std::memcmp(snd_desc.station_id, sndprm->station_id, 6) == 0) {
        snd_desc.continuing = 1;  // this file continues the open transfer
    } else {
        snd_desc.continuing = 0;
        snd_desc.files_sent = 0;
    }
    std::memcpy(snd_desc.station_id, sndprm->station_id, 6);

    int mode = MODE_BINARY;
    file_reader *file = prepare_send_file(ln, path, &mode, t.send.name_field);
    int32_t result = 0;
    if (file == nullptr) {
        result = -1;  // nothing goes on the line for it
    } else if (file->limit > INT32_MAX) {
        // The header carries the length in 32 bits.
        set_error(ln, ERR_FOPEN);
        reader_close(*file);
        file = nullptr;
        result = -1;
    } else {
        // Announced in the header; exactly this many file bytes are read.
        snd_desc.file_length = static_cast<int32_t>(file->limit);
    }
    snd_desc.header_name = t.send.name_field;
    snd_desc.block_data = t.file_buffer;
    snd_desc.file_count = sndprm->file_count;
    snd_desc.total_bytes = sndprm->total_bytes;

    if (progress_wanted(sndprm->total_bytes)) {
        if (!progress.active) {
            progress_start(ln, sndprm->total_bytes);
            ln.control.cur_file_name = t.name_buffer;
        }
        post_progress(ln);
    }
    ++snd_desc.files_sent;

    while (file != nullptr) {
        pump_line_messages(ln);
        const block_status status = read_block(ln, mode);
        snd_desc.marker = status == block_status::failed ? MARK_ABORT
                          : status == block_status::last ? MARK_LAST
                                                         : MARK_NEXT;
        result = send_exchange(ln);
        if (result == -1) {
            if (status == block_status::failed) set_error(ln, ERR_FREAD);
            break;
        }
        if (progress_wanted(sndprm->total_bytes)) post_progress(ln);
        snd_desc.continuing = 1;
        if (status == block_status::failed) {
            set_error(ln, ERR_FREAD);
            result = -1;
            // An abandoned first block ends its run as soon as it is sent;
            // take the station's answer now, so that it is not mistaken for
            // the answer to the next exchange.
            if (ln.link.link_state() == ST_SND_DATA && last_sent_marker(ln) == MARK_ABORT) send_exchange(ln);
            break;
        }
        if (status == block_status::last) {
            result = 0;
            break;
        }
    }
    if (file != nullptr) reader_close(*file);

    const bool complete = snd_desc.marker == MARK_LAST && snd_desc.files_sent == snd_desc.file_count;
    if (complete || result != 0) close_transfer(ln);
    if (take_stop_request(ln)) {
        close_transfer(ln);
        return RESULT_STOPPED;
    }
    return result == 0 ? 0 : RESULT_FAILED;
}

int32_t file_send(line &ln, const char *pattern, const tvk_sndprm *sndprm) {
    send_walk &walk = ln.transfer.send.walk;
    walk_start(walk, pattern, sndprm->kind);
    int32_t result = 0;
    int32_t handed_over = 0;
    ln.control.progress_record.active = 0;

    while (handed_over < sndprm->file_count) {
        pump_line_messages(ln);
        const walk_step step = walk_next(walk);
        if (step == walk_step::none) {
            walk_close(walk);
            return RESULT_BAD_ARGUMENT;  // nothing matches the pattern
        }
        if (step == walk_step::end) {
            // Fewer files than announced: the last file's result stands and
            // the transfer stays open for a later call. A search that found
            // nothing to send at all found no file.
            if (handed_over == 0) result = RESULT_BAD_ARGUMENT;
            break;
        }
        if (step == walk_step::error) {
            close_transfer(ln);
            result = RESULT_FAILED;
            break;
        }
        if (step == walk_step::too_long) {
            // A path that does not fit cannot be opened.
            set_error(ln, ERR_FOPEN);
            close_transfer(ln);
            result = RESULT_FAILED;
            break;
        }
        if (step == walk_step::skipped) continue;

        result = send_file(ln, walk.path, sndprm);
        ++handed_over;
        if (result != 0) break;
    }

    walk_close(walk);
    return result;
}

}  // namespace tvk
