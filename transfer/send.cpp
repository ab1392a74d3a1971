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
    for (uint32_t i = 0; i < STATION_ID_LEN; ++i)
        if (id[i] != 0) return false;
    return true;
}

// The transfer is over for this side. A transfer left resting between files
// (or awaiting a block's answer) no longer holds the link: later exchanges,
// a disconnect among them, may start.
void close_transfer(line &ln) {
    send_desc &snd_desc = ln.transfer.snd_desc;
    std::memset(snd_desc.station_id, 0, sizeof snd_desc.station_id);
    const uint8_t state = ln.link.link_state();
    if (state == ST_SND_HEAD || state == ST_SND_DATA || state == ST_SND_REQ) enter_state(ln, ST_IDLE);
}

}  // namespace

result send_exchange(line &ln) {
    send_desc &snd_desc = ln.transfer.snd_desc;
    pump_line_messages(ln);
    if (snd_desc.continuing == 0) {
        restart_sequence(ln);  // the request of a new transfer carries 32
        build_send_request(ln);
        if (!open_exchange(ln, send_frame)) return RESULT_FAILED;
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
            if (ln.link.run_status() == RUN_FAILED) return RESULT_FAILED;
        }
        // retry_count and repeat_pending carry on from the previous run.
    }
    run_exchange(ln);
    return ln.link.run_status() == RUN_OK ? RESULT_OK : RESULT_FAILED;
}

namespace {

// The steps of one file of a send, in order: join the open transfer or open
// a new one, prepare the file, announce it, send its blocks, end it.

// Any other exchange since (a poll, a receive, a disconnect) has closed the
// open transfer: the station has left it, and the transmit slots no longer
// hold its frames. A file for the open transfer's station continues it;
// any other opens a new one.
void join_or_open_transfer(line &ln, const tvk_sndprm *sndprm) {
    send_desc &snd_desc = ln.transfer.snd_desc;
    if (!all_zero(snd_desc.station_id) && snd_desc.exchange != ln.link.exchanges_opened()) close_transfer(ln);
    if (!all_zero(snd_desc.station_id) && std::memcmp(snd_desc.station_id, sndprm->station_id, STATION_ID_LEN) == 0) {
        snd_desc.continuing = 1;
    } else {
        snd_desc.continuing = 0;
        snd_desc.files_sent = 0;
    }
    std::memcpy(snd_desc.station_id, sndprm->station_id, STATION_ID_LEN);
}

// The file opened for its blocks, its length announced; nullptr when it
// cannot be sent (nothing goes on the line for it).
file_reader *prepare_file(line &ln, const char *path, int *mode) {
    send_desc &snd_desc = ln.transfer.snd_desc;
    file_reader *file = prepare_send_file(ln, path, mode, ln.transfer.send.name_field);
    if (file != nullptr && file->limit > INT32_MAX) {
        // The header carries the length in 32 bits.
        set_error(ln, ERR_FOPEN);
        reader_close(*file);
        file = nullptr;
    }
    // Announced in the header; exactly this many file bytes are read.
    if (file != nullptr) snd_desc.file_length = static_cast<int32_t>(file->limit);
    return file;
}

// The descriptor's view of this file and call, the progress message of the
// file's start, and the file counted.
void announce_file(line &ln, const tvk_sndprm *sndprm) {
    transfer_part &t = ln.transfer;
    send_desc &snd_desc = t.snd_desc;
    snd_desc.header_name = t.send.name_field;
    snd_desc.block_data = t.file_buffer;
    snd_desc.file_count = sndprm->file_count;
    snd_desc.total_bytes = sndprm->total_bytes;
    if (progress_wanted(sndprm->total_bytes)) {
        // From the first file on, the name of the file being sent is shown.
        if (!ln.control.progress_record.active) progress_start(ln, sndprm->total_bytes);
        show_file_name(ln, t.name_buffer);
        post_progress(ln);
    }
    ++snd_desc.files_sent;
}

// Block after block, each read while the previous one waits for its
// acknowledgement, until the last; a block that cannot be read goes out as
// an abort. RESULT_OK, or RESULT_FAILED.
result send_blocks(line &ln, int mode, const tvk_sndprm *sndprm) {
    send_desc &snd_desc = ln.transfer.snd_desc;
    for (;;) {
        pump_line_messages(ln);
        const block_status status = read_block(ln, mode);
        snd_desc.marker = status == block_status::failed ? MARK_ABORT
                          : status == block_status::last ? MARK_LAST
                                                         : MARK_NEXT;
        if (send_exchange(ln) != RESULT_OK) {
            if (status == block_status::failed) set_error(ln, ERR_FREAD);
            return RESULT_FAILED;
        }
        if (progress_wanted(sndprm->total_bytes)) post_progress(ln);
        snd_desc.continuing = 1;
        if (status == block_status::failed) {
            set_error(ln, ERR_FREAD);
            // An abandoned first block ends its run as soon as it is sent;
            // take the station's answer now, so that it is not mistaken for
            // the answer to the next exchange.
            if (ln.link.link_state() == ST_SND_DATA && last_sent_marker(ln) == MARK_ABORT) send_exchange(ln);
            return RESULT_FAILED;
        }
        if (status == block_status::last) return RESULT_OK;
    }
}

}  // namespace

result send_one_file(line &ln, const char *path, const tvk_sndprm *sndprm) {
    const send_desc &snd_desc = ln.transfer.snd_desc;
    pump_line_messages(ln);
    join_or_open_transfer(ln, sndprm);
    int mode = MODE_BINARY;
    file_reader *file = prepare_file(ln, path, &mode);
    announce_file(ln, sndprm);
    result outcome = RESULT_FAILED;  // nothing goes on the line for a file that cannot be sent
    if (file != nullptr) {
        outcome = send_blocks(ln, mode, sndprm);
        reader_close(*file);
    }
    // The transfer ends with its last file, or with a file that failed.
    const bool complete = snd_desc.marker == MARK_LAST && snd_desc.files_sent == snd_desc.file_count;
    if (complete || outcome != RESULT_OK) close_transfer(ln);
    if (take_stop_request(ln)) {
        close_transfer(ln);
        return RESULT_STOPPED;
    }
    return outcome;
}

result send_matching_files(line &ln, const char *pattern, const tvk_sndprm *sndprm) {
    send_walk &walk = ln.transfer.send.walk;
    walk_start(walk, *ln.transfer.fs, pattern, sndprm->kind);
    result outcome = RESULT_OK;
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
            if (handed_over == 0) outcome = RESULT_BAD_ARGUMENT;
            break;
        }
        if (step == walk_step::error) {
            close_transfer(ln);
            outcome = RESULT_FAILED;
            break;
        }
        if (step == walk_step::too_long) {
            // A path that does not fit cannot be opened.
            set_error(ln, ERR_FOPEN);
            close_transfer(ln);
            outcome = RESULT_FAILED;
            break;
        }
        if (step == walk_step::skipped) continue;

        outcome = send_one_file(ln, walk.path, sndprm);
        ++handed_over;
        if (outcome != RESULT_OK) break;
    }

    walk_close(walk);
    return outcome;
}

}  // namespace tvk
