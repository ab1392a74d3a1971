// The handlers of the state machine that read or advance a file transfer:
// a data block received, and the station's ACK of the send request, of a
// file header and of a data block. The link's table hands these events on
// to them; they change the run only through the steps of link/run.h.
#include "transfer/transfer_handlers.h"

#include "control/control.h"
#include "line.h"
#include "link/run.h"
#include "transfer/block_hints.h"
#include "transfer/records.h"

namespace tvk {

namespace {

bool is_last_marker(uint8_t m) { return m == MARK_LAST || m == MARK_ABORT; }

// ---- Receive ----------------------------------------------------------------

void data_block(line &ln) {
    receive_desc &rcv_desc = ln.transfer.rcv_desc;
    const rx_message &block = ln.link.rx_frame();
    clear_repeat(ln);
    if (block.length < 3) {
        // No block marker: a protocol error, not a block.
        unexpected_eot(ln);
        return;
    }
    const uint8_t m = block.data[2];
    const bool last_of_transfer = rcv_desc.files_done == rcv_desc.files_expected;
    if (m == MARK_LAST || (m == MARK_ABORT && last_of_transfer)) {
        // The last block of a file: answered by the receive once the file is
        // stored (ACK) or cannot be (EOT), for every file of the transfer; a
        // station told that a file arrived may delete its copy. So is the
        // abandoned last block of the transfer.
        end_run(ln, RUN_OK, last_of_transfer ? ST_RCV_END : ST_RCV_NEXT);
        rcv_desc.last_marker = m;
        return;
    }
    const uint8_t next = is_last_marker(m) ? static_cast<uint8_t>(ST_RCV_NEXT) : ln.link.link_state();
    end_run(ln, RUN_OK, next);
    hint_block_taken(ln, block);  // what the next block likely is, for the waits
    rcv_desc.last_marker = m;
    if (ln.control.error_word & (ERR_FOPEN | ERR_FREAD)) {
        // A local file error of this receive: tell the station.
        end_with_eot(ln);
        return;
    }
    send_or_fail(ln, ACK);
}

// ---- Send -------------------------------------------------------------------

void request_acked(line &ln) { send_header(ln); }

void header_acked(line &ln) {
    if (ln.link.repeat_pending() != 0) {
        resend_after_enq(ln);
        return;
    }
    note_progress(ln);
    send_block(ln);
    if (ln.link.run_status() == RUN_FAILED) return;
    // The last block's ACK is awaited in this run; any other block ends the
    // run so that the next one can be read.
    if (ln.transfer.snd_desc.marker == MARK_LAST)
        enter_state(ln, ST_SND_DATA);
    else
        end_run(ln, RUN_OK, ST_SND_DATA);
}

void data_acked(line &ln) {
    const send_desc &snd_desc = ln.transfer.snd_desc;
    if (ln.link.repeat_pending() != 0) {
        resend_after_enq(ln);
        return;
    }
    note_progress(ln);
    const uint8_t m = last_sent_marker(ln);
    if (m == MARK_NEXT) {
        reset_retries(ln);
        send_block(ln);
        if (ln.link.run_status() == RUN_FAILED) return;
        if (snd_desc.marker == MARK_NEXT) end_run(ln, RUN_OK, ln.link.link_state());
        return;
    }
    if (!is_last_marker(m)) return;
    // The last block of a file was acknowledged.
    if (snd_desc.files_sent == snd_desc.file_count) {
        if (!send_or_fail(ln, EOT)) return;
        end_run(ln, RUN_OK, ST_IDLE);
    } else {
        end_run(ln, RUN_OK, ST_SND_HEAD);
    }
}

// As header_acked and data_acked answer: the header's ACK and the ACK of a
// block that was not the last are answered with the next block, unless the
// ACK answers a DLE ENQ (the last frame goes out again).
bool answers_ack_with_block(const line &ln) {
    if (ln.link.repeat_pending() != 0) return false;
    const uint8_t state = ln.link.link_state();
    return state == ST_SND_HEAD || (state == ST_SND_DATA && last_sent_marker(ln) == MARK_NEXT);
}

}  // namespace

extern const transfer_steps TRANSFER_ANSWERS = {data_block, request_acked, header_acked, data_acked,
                                                answers_ack_with_block};

}  // namespace tvk
