// Motorola S-record conversion into the compact record stream.
#include "transfer/srecord.h"

#include <cstring>

#include "platform/byte_order.h"
#include "transfer/text_line.h"

namespace tvk {

namespace {

// One's complement of the 8-bit sum of rec[1..last].
uint8_t record_checksum(const uint8_t *rec, int last) {
    uint32_t sum = 0;
    for (int i = 1; i <= last; ++i) sum += rec[i];
    return static_cast<uint8_t>(~sum);
}

// The record being converted: its text line and what the send checks make
// of it (check_srecord_line: type, count, address, where the data starts).
struct text_record {
    char line[SREC_LINE_MAX + 1];
    srecord_line what;
};

// Phase 1: the next line that is not a header, checked. Header lines (S0)
// reset the running sum and XOR and put an extra 'S' in front of the next
// converted record. False for a line that cannot be read or that the checks
// refuse (not a known record, its count or address past the line, a count
// that claims more data than the line holds: refused rather than read
// beyond the line).
bool read_record(srec_check &srec, file_reader &file, text_record &rec) {
    for (;;) {
        // Cleared first, so that a read that delivers nothing leaves a line
        // that does not start with 'S'.
        std::memset(rec.line, 0, sizeof rec.line);
        if (read_text_line(file, rec.line, SREC_LINE_MAX) != RESULT_OK) return false;
        rec.what = check_srecord_line(rec.line);
        if (!srecord_taken(rec.what.check)) return false;
        if (rec.what.check != srecord_check::header) return true;
        srec.header_seen = true;
        srec.sum = 0;
        srec.xor_value = 0;
    }
}

// Phase 2, an end record: its own data is not kept; it carries the check
// values. Returns the bytes written from `out` on.
int emit_end_record(const srec_check &srec, const text_record &rec, uint8_t *out) {
    out[1] = '9';
    out[2] = 0;
    out[3] = 8;
    put_be32(srec.sum, out + 8);
    put_be32(srec.xor_value, out + 12);
    out[16] = record_checksum(out, 15);
    out[17] = '\n';
    return srecord_output_length(rec.what);
}

// Phase 2, a data record, and its share of the check values: the first 24
// bytes from the record's 'S', zero beyond a shorter record (the block area
// behind it is clear).
int emit_data_record(srec_check &srec, const text_record &rec, uint8_t *out) {
    const int n = rec.what.data_count;
    out[1] = '3';
    put_be16(static_cast<uint16_t>(n), out + 2);
    for (int i = 0; i < n; ++i)
        out[8 + i] = static_cast<uint8_t>(srecord_hex(rec.line + rec.what.data_at + 2 * i, 2));
    out[8 + n] = record_checksum(out, 7 + n);
    out[9 + n] = '\n';
    uint8_t words[24] = {};
    const int record_length = srecord_output_length(rec.what);
    std::memcpy(words, out, record_length < 24 ? record_length : 24);
    for (int i = 0; i < 24; i += 4) {
        const uint32_t w = get_be32(words + i);
        srec.sum += w;
        srec.xor_value ^= w;
    }
    return record_length;
}

}  // namespace

int convert_srecord(srec_check &srec, uint8_t *out, file_reader &file, int *result_out, int32_t limit) {
    text_record rec;
    if (!read_record(srec, file, rec)) {
        *result_out = SREC_ERROR;
        return 0;
    }
    if (limit != 0 && rec.what.address >= static_cast<uint32_t>(limit)) {
        *result_out = SREC_LEFT_OUT;
        return 0;
    }
    // The record, with the extra 'S' a header before it asked for.
    const int extra = srec.header_seen ? 1 : 0;
    if (extra) out[0] = 'S';
    srec.header_seen = false;
    uint8_t *record = out + extra;
    record[0] = 'S';
    put_be32(rec.what.address, record + 4);
    if (rec.what.check == srecord_check::end) {
        *result_out = SREC_END;
        return emit_end_record(srec, rec, record) + extra;
    }
    *result_out = SREC_DATA;
    return emit_data_record(srec, rec, record) + extra;
}

}  // namespace tvk
