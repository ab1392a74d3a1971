// The checks a file must pass to be sent; see send_checks.h.
#include "transfer/send_checks.h"

#include <cstring>

#include "platform/fs.h"
#include "transfer/names.h"

namespace tvk {

// ---- the name ---------------------------------------------------------------

int send_mode_of(const char *name, const path_parts &p) {
    const char *base = name + p.dir_len;
    const char *ext = base + p.base_len;
    if (equals_nocase(ext, p.ext_len, ".MOT")) return MODE_SREC;
    if (equals_nocase(base, p.base_len, "CONFIG") && equals_nocase(ext, p.ext_len, ".VQX")) return MODE_TEXT;
    return MODE_BINARY;
}

header_name_check check_header_name(const char *name, const path_parts &p) {
    const char *base = name + p.dir_len;
    if (p.base_len > 8 || p.ext_len > 4) return header_name_check::not_8_3;  // the extension with its dot
    if (std::memchr(base, ' ', p.base_len + p.ext_len) != nullptr) return header_name_check::holds_space;
    return header_name_check::fits;
}

// ---- the configuration file -------------------------------------------------

bool config_head_ok(const uint8_t *head, size_t n) {
    return n >= CONFIG_MAGIC_LENGTH && std::memcmp(head, CONFIG_MAGIC, CONFIG_MAGIC_LENGTH) == 0;
}

// ---- text lines ---------------------------------------------------------------

size_t cut_text_line(const uint8_t *data, size_t avail, char *buffer, size_t len) {
    const size_t n = avail < len ? avail : len;
    std::memcpy(buffer, data, n);
    const void *lf_at = std::memchr(buffer, '\n', n);
    if (!lf_at) return n;  // no line end within len bytes: a piece, unterminated
    const size_t lf = static_cast<size_t>(static_cast<const char *>(lf_at) - buffer);
    if (lf > 0 && buffer[lf - 1] == '\r') {
        buffer[lf - 1] = '\n';
        buffer[lf] = '\0';
    } else {
        buffer[lf + 1] = '\0';  // within the len + 1 bytes: lf < n <= len
    }
    return lf + 1;  // the next line starts after the line feed
}

// ---- S-records ----------------------------------------------------------------

namespace {

struct srec_type {
    char type;
    srecord_check kind;
    int address_bytes;
};

constexpr srec_type SREC_TYPES[] = {
    {'0', srecord_check::header, 0}, {'1', srecord_check::data, 2}, {'2', srecord_check::data, 3},
    {'3', srecord_check::data, 4},   {'7', srecord_check::end, 4},  {'8', srecord_check::end, 3},
    {'9', srecord_check::end, 2},
};

// Digits are not validated: anything else gives what the formula yields.
constexpr uint32_t hex_digit(unsigned char c) { return (c > '9' ? c + 9u : c) & 0x0Fu; }

// Characters of the line up to its end (LF or NUL, at most SREC_LINE_MAX).
int line_length(const char *line) {
    int len = 0;
    while (len < SREC_LINE_MAX && line[len] != '\n' && line[len] != '\0') ++len;
    return len;
}

}  // namespace

uint32_t srecord_hex(const char *text, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = (value << 4) | hex_digit(static_cast<unsigned char>(text[i]));
    return value;
}

srecord_line check_srecord_line(const char *line) {
    srecord_line l{srecord_check::not_a_record, line[0] == 'S' ? line[1] : '\0', 0, 0, 0, 0};
    if (line[0] != 'S') return l;
    const srec_type *type = nullptr;
    for (const srec_type &t : SREC_TYPES)
        if (t.type == line[1]) type = &t;
    if (!type) {
        l.check = line[1] == '5' || line[1] == '6' ? srecord_check::count_record : srecord_check::unknown_type;
        return l;
    }
    l.check = type->kind;
    if (type->kind == srecord_check::header) return l;
    const int a = type->address_bytes;
    l.address_bytes = a;
    const int length = line_length(line);
    if (length < 4 + 2 * a) {
        l.check = srecord_check::too_short;
        return l;
    }
    const int n = static_cast<int>(srecord_hex(line + 2, 2)) - (a + 1);
    l.data_count = n < 0 ? 0 : n;
    l.data_at = 4 + 2 * a;
    // A count that claims more data than the line holds is refused rather
    // than read beyond the line.
    if (type->kind == srecord_check::data && l.data_at + 2 * l.data_count > length) {
        l.check = srecord_check::count_past_line;
        return l;
    }
    l.address = srecord_hex(line + 4, 2 * a);
    return l;
}

srecord_text_check check_srecord_text(const uint8_t *text, size_t n, int32_t limit) {
    srecord_text_check out{};
    size_t at = 0, line_no = 1;
    bool header_pending = false;
    for (bool first = true; first || at < n; first = false) {
        // One record as the converter takes it: header lines on the way, then
        // a data or end record (even at the end of the text: a header must
        // be followed by one).
        srecord_line l{};
        for (;;) {
            char line[SREC_LINE_MAX + 1] = {};
            const size_t begin = at;
            const size_t used = cut_text_line(text + at, n - at, line, SREC_LINE_MAX);
            at += used;
            l = check_srecord_line(line);
            if (!srecord_taken(l.check)) {
                out.refused_line = line_no;
                out.refused = l;
                out.refused_text = text + begin;
                out.refused_length = used;
                return out;
            }
            if (used > 0 && text[at - 1] == '\n') ++line_no;
            if (l.check != srecord_check::header) break;
            header_pending = true;
        }
        if (limit != 0 && l.address >= static_cast<uint32_t>(limit)) continue;  // left out
        out.converted_bytes += static_cast<uint64_t>(srecord_output_length(l)) + (header_pending ? 1 : 0);
        header_pending = false;
    }
    return out;
}

// ---- the map file ---------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base-16 conversion of a NUL-terminated field as the C library does it:
// leading blanks, a sign and a 0x prefix are accepted, a value beyond the
// signed 32-bit range saturates. Returns the characters used (0: no number).
size_t parse_hex(const char *field, int32_t *value) {
    size_t i = 0;
    while (is_blank(field[i])) ++i;
    bool negative = false;
    if (field[i] == '+' || field[i] == '-') {
        negative = field[i] == '-';
        ++i;
    }
    if (field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') && hex_value(field[i + 2]) >= 0) i += 2;
    const size_t digits = i;
    uint64_t magnitude = 0;
    for (; hex_value(field[i]) >= 0; ++i) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(hex_value(field[i]));
        if (magnitude > 0x100000000ull) magnitude = 0x100000000ull;  // saturated below
    }
    if (i == digits) {
        *value = 0;
        return 0;
    }
    if (negative)
        *value = magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(magnitude);
    else
        *value = magnitude > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(magnitude);
    return i;
}

}  // namespace

bool map_line_limit(const char *line, size_t line_len, int32_t *limit) {
    if (line_len < 2 || (line[0] != 'R' && line[0] != 'B') || line[1] != ' ') return false;
    const void *h_at = std::memchr(line + 2, 'H', line_len - 2);
    if (!h_at) return false;  // no limit on this line: look further
    // The 8 characters that follow 'H' and one more character, all of them
    // taken by the number, else no limit.
    const size_t start = static_cast<size_t>(static_cast<const char *>(h_at) - line) + 2;
    char field[9] = {};
    for (size_t k = 0; k < 8 && start + k < line_len; ++k) field[k] = line[start + k];
    int32_t value = 0;
    *limit = parse_hex(field, &value) == 8 ? value : 0;
    return true;
}

int32_t map_text_limit(const uint8_t *text, size_t n) {
    for (size_t at = 0; at < n;) {
        char line[MAP_LINE_MAX + 1] = {};
        const size_t used = cut_text_line(text + at, n - at, line, MAP_LINE_MAX);
        at += used;
        const void *lf = std::memchr(line, '\n', used);
        const size_t line_len = lf ? static_cast<size_t>(static_cast<const char *>(lf) - line) : used;
        int32_t limit = 0;
        if (map_line_limit(line, line_len, &limit)) return limit;
    }
    return 0;
}

void companion_map_path(const fs::calls &os, const char *path, const path_parts &p, char *map_path) {
    const size_t stem = p.dir_len + p.base_len;  // < len - 3, so ".MAP" fits
    std::memcpy(map_path, path, stem);
    std::memcpy(map_path + stem, ".MAP", 5);
    fs::fit_companion_case(os, map_path, stem, path + stem);
}

}  // namespace tvk
