// Motorola S-record conversion into the compact record stream.
#include "transfer/srecord.h"

#include <cstring>

#include "platform/byte_order.h"
#include "transfer/text_line.h"

namespace tvk {

namespace {

enum class srec_kind { header, data, end };

struct srec_type {
    char type;
    srec_kind kind;
    int address_bytes;
};

constexpr srec_type SREC_TYPES[] = {
    {'0', srec_kind::header, 0}, {'1', srec_kind::data, 2}, {'2', srec_kind::data, 3},
    {'3', srec_kind::data, 4},   {'7', srec_kind::end, 4},  {'8', srec_kind::end, 3},
    {'9', srec_kind::end, 2},
};

const srec_type *find_type(char c) {
    for (const srec_type &t : SREC_TYPES)
        if (t.type == c) return &t;
    return nullptr;
}

// Digits are not validated: anything else gives what the formula yields.
constexpr uint32_t hex_digit(unsigned char c) { return (c > '9' ? c + 9u : c) & 0x0Fu; }

uint32_t hex_number(const char *text, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i)
        value = (value << 4) | hex_digit(static_cast<unsigned char>(text[i]));
    return value;
}

// One's complement of the 8-bit sum of rec[1..last].
uint8_t record_checksum(const uint8_t *rec, int last) {
    uint32_t sum = 0;
    for (int i = 1; i <= last; ++i) sum += rec[i];
    return static_cast<uint8_t>(~sum);
}

// Characters of the line up to its end (LF or NUL, at most SREC_LINE_MAX).
int line_length(const char *line) {
    int len = 0;
    while (len < SREC_LINE_MAX && line[len] != '\n' && line[len] != '\0') ++len;
    return len;
}

}  // namespace

int convert_srecord(srec_check &srec, uint8_t *out, file_reader &file, int *result_out, int32_t limit) {
    char line[SREC_LINE_MAX + 1];
    const srec_type *type = nullptr;
    for (;;) {
        // Cleared first, so that a read that delivers nothing leaves a line
        // that does not start with 'S'.
        std::memset(line, 0, sizeof line);
        if (read_text_line(file, line, SREC_LINE_MAX) != 0 || line[0] != 'S') {
            *result_out = SREC_ERROR;
            return 0;
        }
        type = find_type(line[1]);
        if (!type) {
            *result_out = SREC_ERROR;
            return 0;
        }
        if (type->kind != srec_kind::header) break;
        srec.header_seen = true;
        srec.sum = 0;
        srec.xor_value = 0;
    }

    const int a = type->address_bytes;
    const int length = line_length(line);
    if (length < 4 + 2 * a) {  // count or address runs past the line
        *result_out = SREC_ERROR;
        return 0;
    }
    int n = static_cast<int>(hex_number(line + 2, 2)) - (a + 1);
    if (n < 0) n = 0;
    const int data_at = 4 + 2 * a;
    // A count that claims more data than the line holds is refused rather
    // than read beyond the line.
    if (type->kind == srec_kind::data && data_at + 2 * n > length) {
        *result_out = SREC_ERROR;
        return 0;
    }
    const uint32_t address = hex_number(line + 4, 2 * a);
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

    if (type->kind == srec_kind::end) {
        // The end record's own data is not kept: it carries the check values.
        rec[1] = '9';
        rec[2] = 0;
        rec[3] = 8;
        put_be32(srec.sum, rec + 8);
        put_be32(srec.xor_value, rec + 12);
        rec[16] = record_checksum(rec, 15);
        rec[17] = '\n';
        *result_out = SREC_END;
        return 18 + extra;
    }

    rec[1] = '3';
    put_be16(static_cast<uint16_t>(n), rec + 2);
    for (int i = 0; i < n; ++i)
        rec[8 + i] = static_cast<uint8_t>(hex_number(line + data_at + 2 * i, 2));
    rec[8 + n] = record_checksum(rec, 7 + n);
    rec[9 + n] = '\n';

    // Check words: the first 24 bytes from the record's 'S', zero beyond a
    // shorter record (the block area behind it is clear).
    uint8_t words[24] = {};
    const int record_length = n + 10;
    std::memcpy(words, rec, record_length < 24 ? record_length : 24);
    for (int i = 0; i < 24; i += 4) {
        const uint32_t w = get_be32(words + i);
        srec.sum += w;
        srec.xor_value ^= w;
    }
    *result_out = SREC_DATA;
    return record_length + extra;
}

}  // namespace tvk
