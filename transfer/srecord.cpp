// Motorola S-record conversion into the compact record stream.
#include "transfer/srecord.h"

#include <cstring>

#include "platform/byte_order.h"
#include "transfer/records.h"
#include "transfer/text_line.h"

namespace tvk {

namespace {

// One's complement of the 8-bit sum of rec[1..last].
uint8_t record_checksum(const uint8_t *rec, int last) {
    uint32_t sum = 0;
    for (int i = 1; i <= last; ++i) sum += rec[i];
    return static_cast<uint8_t>(~sum);
}

}  // namespace

int convert_srecord(uint8_t *out, file_reader &file, int *result_out, int32_t limit) {
    srec_check &srec = the_transfer.srec;
    char line[SREC_LINE_MAX + 1];
    srecord_line l{};
    for (;;) {
        // Cleared first, so that a read that delivers nothing leaves a line
        // that does not start with 'S'.
        std::memset(line, 0, sizeof line);
        if (read_text_line(file, line, SREC_LINE_MAX) != 0) {
            *result_out = SREC_ERROR;
            return 0;
        }
        l = check_srecord_line(line);
        if (!srecord_taken(l.check)) {
            *result_out = SREC_ERROR;
            return 0;
        }
        if (l.check != srecord_check::header) break;
        srec.header_seen = true;
        srec.sum = 0;
        srec.xor_value = 0;
    }

    const int n = l.data_count;
    const uint32_t address = l.address;
    if (limit != 0 && address >= static_cast<uint32_t>(limit)) {
        *result_out = SREC_LEFT_OUT;
        return 0;
    }

    const int extra = srec.header_seen ? 1 : 0;
    uint8_t *rec = out + extra;
    if (extra) out[0] = 'S';
    srec.header_seen = false;
    rec[0] = 'S';
    put_be32(address, rec + 4);

    if (l.check == srecord_check::end) {
        // The end record's own data is not kept: it carries the check values.
        rec[1] = '9';
        rec[2] = 0;
        rec[3] = 8;
        put_be32(srec.sum, rec + 8);
        put_be32(srec.xor_value, rec + 12);
        rec[16] = record_checksum(rec, 15);
        rec[17] = '\n';
        *result_out = SREC_END;
        return srecord_output_length(l) + extra;
    }

    rec[1] = '3';
    put_be16(static_cast<uint16_t>(n), rec + 2);
    for (int i = 0; i < n; ++i)
        rec[8 + i] = static_cast<uint8_t>(srecord_hex(line + l.data_at + 2 * i, 2));
    rec[8 + n] = record_checksum(rec, 7 + n);
    rec[9 + n] = '\n';

    // Check words: the first 24 bytes from the record's 'S', zero beyond a
    // shorter record (the block area behind it is clear).
    uint8_t words[24] = {};
    const int record_length = srecord_output_length(l);
    std::memcpy(words, rec, record_length < 24 ? record_length : 24);
    for (int i = 0; i < 24; i += 4) {
        const uint32_t w = get_be32(words + i);
        srec.sum += w;
        srec.xor_value ^= w;
    }
    *result_out = SREC_DATA;
    return record_length + extra;
}

srec_check srec_state() { return the_transfer.srec; }

void srec_reset() { the_transfer.srec = srec_check{}; }

}  // namespace tvk
