// The ".MAP" file beside an S-record file.
#include "transfer/map_file.h"

#include <cstring>

#include "line.h"
#include "platform/fs.h"
#include "transfer/records.h"
#include "transfer/text_line.h"

namespace tvk {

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
    if (field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') && hex_value(field[i + 2]) >= 0)
        i += 2;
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

// The limit of a matching map line: the 8 characters that follow 'H' and one
// more character, all of them taken by the number, else 0.
int32_t map_line_limit(const char *line, size_t h, size_t line_len) {
    char field[9] = {};
    const size_t start = h + 2;
    for (size_t k = 0; k < 8 && start + k < line_len; ++k) field[k] = line[start + k];
    int32_t value = 0;
    return parse_hex(field, &value) == 8 ? value : 0;
}

}  // namespace

void build_map_path(const char *path, const path_parts &p, char *map_path) {
    const size_t stem = p.dir_len + p.base_len;  // < len - 3, so ".MAP" fits
    std::memcpy(map_path, path, stem);
    std::memcpy(map_path + stem, ".MAP", 5);
    fs::fit_companion_case(map_path, stem, path + stem);
}

result scan_map_file(line &ln, const char *map_path) {
    // Each S-record file gets only its own map's limit.
    int32_t &map_limit = ln.transfer.map_limit;
    map_limit = 0;
    file_reader &file = ln.transfer.map_file;
    TVK_TRY(reader_open(file, map_path));
    result outcome = RESULT_OK;
    char line[MAP_LINE_MAX + 1];
    while (!reader_at_end(file)) {
        long consumed = 0;
        std::memset(line, 0, sizeof line);
        if (read_text_line(file, line, MAP_LINE_MAX, &consumed) != RESULT_OK) {
            outcome = RESULT_FAILED;
            break;
        }
        const void *lf = std::memchr(line, '\n', static_cast<size_t>(consumed));
        const size_t line_len =
            lf ? static_cast<size_t>(static_cast<const char *>(lf) - line) : static_cast<size_t>(consumed);
        if (line_len < 2 || (line[0] != 'R' && line[0] != 'B') || line[1] != ' ') continue;
        const void *h = std::memchr(line + 2, 'H', line_len - 2);
        if (!h) continue;  // no limit on this line: look further
        map_limit = map_line_limit(line, static_cast<size_t>(static_cast<const char *>(h) - line), line_len);
        break;
    }
    reader_close(file);
    return outcome;
}

}  // namespace tvk
