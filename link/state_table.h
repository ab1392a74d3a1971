// The protocol state machine's table: one row per link state, one column per
// receive event, each cell the handler that answers that event in that state.
#pragma once

#include "link/link.h"

namespace tvk {

// Handler families. Each works on the link of the line it is given; none
// returns a result: a run ends when a handler moves run_status off RUN_BUSY.
// The four that read or advance a file transfer (data_block, request_acked,
// header_acked, data_acked) hand the event on to the transfer's steps, which
// the line gave its link (transfer_steps, link/link_part.h).
void poll_reply_ok(line &ln);
void poll_refuse(line &ln);
void poll_nak_retry(line &ln);
void poll_expired(line &ln);
void poll_line_fail(line &ln);
void ignore(line &ln);
void stop_eot(line &ln);
void unexpected_eot(line &ln);
void peer_eot(line &ln);
void txfull_eot(line &ln);
void header_ack(line &ln);
void duplicate_check(line &ln);
void nak_retry(line &ln);
void enq_answer_nak(line &ln);
void enq_repeat_answer(line &ln);
void spare_ack(line &ln);
void receive_timeout(line &ln);
void data_block(line &ln);
void request_acked(line &ln);
void send_nak_retry(line &ln);
void send_timeout(line &ln);
void send_line_error(line &ln);
void header_acked(line &ln);
void data_acked(line &ln);
void end_eot(line &ln);
void disc_unexpected(line &ln);
void disc_ack(line &ln);
void disc_nak(line &ln);
void disc_timeout(line &ln);

namespace state_table_cells {
constexpr handler_fn PRO = poll_reply_ok, PRF = poll_refuse, PNR = poll_nak_retry,
                     PEX = poll_expired, PLF = poll_line_fail, IGN = ignore, STP = stop_eot,
                     UNX = unexpected_eot, PEE = peer_eot, TXF = txfull_eot, HDA = header_ack,
                     DUP = duplicate_check, NKR = nak_retry, EQN = enq_answer_nak,
                     EQR = enq_repeat_answer, SPA = spare_ack, RTO = receive_timeout,
                     DAT = data_block, RQA = request_acked, SNR = send_nak_retry,
                     STO = send_timeout, SLE = send_line_error, HDK = header_acked,
                     DAK = data_acked, END = end_eot, DUN = disc_unexpected, DAC = disc_ack,
                     DNK = disc_nak, DTO = disc_timeout;

// clang-format off
inline constexpr handler_fn table[ST_COUNT][EV_COUNT] = {
//    21   22   sp2  sp3  24   25   sp6  sp7  BSQ  BCC  ENQ  ACK  NAK  EOT  TMO  LER  OTH  STP  TXF
    {PRO, PRO, PRO, PRO, PRF, PRF, PRF, PRF, PRF, PNR, PRF, PRF, PRF, PRF, PEX, PNR, IGN, STP, PLF},  //  0 ST_POLL
    {UNX, UNX, UNX, UNX, HDA, UNX, UNX, UNX, DUP, NKR, EQN, UNX, NKR, PEE, RTO, NKR, UNX, STP, TXF},  //  1 ST_RCV_REQ
    {UNX, UNX, UNX, UNX, UNX, DAT, UNX, SPA, DUP, NKR, EQR, UNX, UNX, PEE, RTO, NKR, UNX, STP, TXF},  //  2 ST_RCV_DATA
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, RQA, SNR, PEE, STO, SLE, UNX, STP, TXF},  //  3 ST_SND_REQ
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, HDK, SNR, PEE, STO, SLE, UNX, STP, TXF},  //  4 ST_SND_HEAD
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, DAK, SNR, PEE, STO, SLE, UNX, STP, TXF},  //  5 ST_SND_DATA
    {UNX, UNX, UNX, UNX, UNX, UNX, IGN, SPA, IGN, IGN, IGN, UNX, IGN, PEE, IGN, NKR, UNX, STP, TXF},  //  6 ST_SPARE6
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, IGN, IGN, PEE, IGN, SLE, UNX, STP, TXF},  //  7 ST_SPARE7
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, UNX, IGN, IGN, PEE, IGN, SLE, UNX, STP, TXF},  //  8 ST_SPARE8
    {UNX, UNX, UNX, UNX, UNX, UNX, UNX, SPA, DUP, UNX, EQR, UNX, UNX, END, RTO, NKR, UNX, STP, TXF},  //  9 ST_RCV_END
    {DUN, DUN, DUN, DUN, DUN, DUN, DUN, DUN, DUN, DUN, DUN, DAC, DNK, PEE, DTO, SLE, UNX, STP, TXF},  // 10 ST_DISC
    {UNX, UNX, UNX, UNX, HDA, UNX, UNX, SPA, DUP, NKR, EQR, UNX, UNX, PEE, RTO, NKR, UNX, STP, TXF},  // 11 ST_RCV_NEXT
};
// clang-format on
}  // namespace state_table_cells

// One step of the run loop for an event already received: the handler of
// row link_state, column event; a state or event outside the table fails the
// run (ST_IDLE, RUN_FAILED).
void dispatch_event(line &ln, uint8_t event);

// Row link_state, column event. Rows 6 to 8 are never entered; they are
// filled all the same.
inline constexpr const handler_fn (&state_table)[ST_COUNT][EV_COUNT] = state_table_cells::table;

}  // namespace tvk
