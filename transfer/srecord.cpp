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

namespace {

// The record being converted: its text line and what it says.
struct text_record {
    char line[SREC_LINE_MAX + 1];
    const srec_type *type;
    int length;      // characters of the line
    int data_bytes;  // n: the count less the address and checksum bytes
    int data_at;     // where the data digits start
    uint32_t address;
};

// Phase 1: the next line that is not a header. Header lines (S0) reset the
// running sum and XOR and put an extra 'S' in front of the next converted
// record. False for a line that cannot be read or is not a known record.
bool read_record(srec_check &srec, file_reader &file, text_record &rec) {
    for (;;) {
        // Cleared first, so that a read that delivers nothing leaves a line
        // that does not start with 'S'.
        std::memset(rec.line, 0, sizeof rec.line);
        if (read_text_line(file, rec.line, SREC_LINE_MAX) != RESULT_OK || rec.line[0] != 'S') return false;
        rec.type = find_type(rec.line[1]);
        if (!rec.type) return false;
        if (rec.type->kind != srec_kind::header) return true;
        srec.header_seen = true;
        srec.sum = 0;
        srec.xor_value = 0;
    }
}

// Phase 2: count, address and data within the line. False when the count
// or address runs past the line, or a count claims more data than the line
// holds (refused rather than read beyond the line).
bool parse_record(text_record &rec) {
    const int a = rec.type->address_bytes;
    rec.length = line_length(rec.line);
    if (rec.length < 4 + 2 * a) return false;
    rec.data_bytes = static_cast<int>(hex_number(rec.line + 2, 2)) - (a + 1);
    if (rec.data_bytes < 0) rec.data_bytes = 0;
    rec.data_at = 4 + 2 * a;
    if (rec.type->kind == srec_kind::data && rec.data_at + 2 * rec.data_bytes > rec.length) return false;
    rec.address = hex_number(rec.line + 4, 2 * a);
    return true;
}

// Phase 3, an end record: its own data is not kept; it carries the check
// values. Returns the bytes written from `rec` on.
int emit_end_record(const srec_check &srec, uint8_t *out) {
    out[1] = '9';
    out[2] = 0;
    out[3] = 8;
    put_be32(srec.sum, out + 8);
    put_be32(srec.xor_value, out + 12);
    out[16] = record_checksum(out, 15);
    out[17] = '\n';
    return 18;
}

// Phase 3, a data record, and its share of the check values: the first 24
// bytes from the record's 'S', zero beyond a shorter record (the block area
// behind it is clear).
int emit_data_record(srec_check &srec, const text_record &rec, uint8_t *out) {
    const int n = rec.data_bytes;
    out[1] = '3';
    put_be16(static_cast<uint16_t>(n), out + 2);
    for (int i = 0; i < n; ++i) out[8 + i] = static_cast<uint8_t>(hex_number(rec.line + rec.data_at + 2 * i, 2));
    out[8 + n] = record_checksum(out, 7 + n);
    out[9 + n] = '\n';
    uint8_t words[24] = {};
    const int record_length = n + 10;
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
    if (!read_record(srec, file, rec) || !parse_record(rec)) {
        *result_out = SREC_ERROR;
        return 0;
    }
    if (limit != 0 && rec.address >= static_cast<uint32_t>(limit)) {
        *result_out = SREC_LEFT_OUT;
        return 0;
    }
    // The record, with the extra 'S' a header before it asked for.
    const int extra = srec.header_seen ? 1 : 0;
    if (extra) out[0] = 'S';
    srec.header_seen = false;
    uint8_t *record = out + extra;
    record[0] = 'S';
    put_be32(rec.address, record + 4);
    if (rec.type->kind == srec_kind::end) {
        *result_out = SREC_END;
        return emit_end_record(srec, record) + extra;
    }
    *result_out = SREC_DATA;
    return emit_data_record(srec, rec, record) + extra;
}

}  // namespace tvk
