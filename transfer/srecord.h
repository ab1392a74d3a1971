// Motorola S-record conversion: every text record of a ".MOT" file becomes one
// compact binary record
//   'S', '3' (data) or '9' (end), 16-bit length n, 32-bit address,
//   n data bytes (end record: running sum and XOR), checksum, LF
// with every number most significant byte first. Data records with 16-, 24-
// and 32-bit addresses all take this one form.
#pragma once

#include <cstdint>
#include "transfer/file_reader.h"
#include "transfer/send_checks.h"
#include "transfer/transfer_part.h"

namespace tvk {

// Result codes of convert_srecord.
constexpr int SREC_DATA = 1;
constexpr int SREC_END = 2;
constexpr int SREC_ERROR = -1;
constexpr int SREC_LEFT_OUT = -2;

// Which lines it takes, and the limits of a line and of a converted record
// (SREC_LINE_MAX, SREC_RECORD_MAX): check_srecord_line, send_checks.h.
// Converts the next record of file into out (room for SREC_RECORD_MAX bytes),
// carrying the running check values in `srec` (the line's, kept across
// files). Header lines (S0) are consumed on the way: they reset the running
// sum and XOR and put an extra 'S' in front of the next converted record. limit is
// the address limit (0: none); a record at or above it is left out.
// Stores SREC_DATA, SREC_END, SREC_ERROR or SREC_LEFT_OUT in *result_out and
// returns the number of bytes written to out.
int convert_srecord(srec_check &srec, uint8_t *out, file_reader &file, int *result_out, int32_t limit);

}  // namespace tvk
