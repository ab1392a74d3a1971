// Send-file preparation: classification, name field, map limit, and the
// block reader of the send loop.
#include "transfer/prepare.h"

#include <cstring>

#include "control/control.h"
#include "transfer/fs.h"
#include "transfer/records.h"
#include "transfer/srecord.h"
#include "transfer/text_line.h"

namespace tvk {

int32_t map_limit = 0;

namespace {

// Where the previous block of the file being read ended.
std::FILE *block_file = nullptr;
long block_end = 0;

// A path split as drive+directory, base name and extension (dot included):
// [0, dir_len) [dir_len, dir_len + base_len) [.., + ext_len).
struct path_parts {
    size_t dir_len;
    size_t base_len;
    size_t ext_len;
};

// Length of text within limit bytes, or limit when it holds no NUL there.
size_t bounded_length(const char *text, size_t limit) {
    const void *nul = std::memchr(text, '\0', limit);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : limit;
}

// Walks text[0, len) skipping double-byte characters; returns one past the
// last byte for which is_mark holds, or 0.
template <typename Pred>
size_t end_of_last(const char *text, size_t len, Pred is_mark) {
    size_t found = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (fs::is_lead_byte(c)) {
            ++i;  // the trail byte; a lead byte at the very end ends the walk
            continue;
        }
        if (is_mark(text[i])) found = i + 1;
    }
    return found;
}

// false when path does not fit a SEND_PATH_MAX buffer.
bool split_path(const char *path, path_parts &p) {
    const size_t len = bounded_length(path, SEND_PATH_MAX);
    if (len >= SEND_PATH_MAX) return false;
    p.dir_len = end_of_last(path, len, fs::is_directory_separator);
    const char *name = path + p.dir_len;
    const size_t name_len = len - p.dir_len;
    const size_t after_dot = end_of_last(name, name_len, [](char c) { return c == '.'; });
    p.base_len = after_dot ? after_dot - 1 : name_len;
    p.ext_len = name_len - p.base_len;
    return true;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII comparison without regard to letter case; text need not be NUL-terminated.
bool equals_nocase(const char *text, size_t len, const char *word) {
    if (std::strlen(word) != len) return false;
    for (size_t i = 0; i < len; ++i)
        if (upper(text[i]) != upper(word[i])) return false;
    return true;
}

// 1 at the end of the file (position equals length), 0 before it, -1 when
// position or length cannot be read.
int end_state(std::FILE *file) {
    const long pos = std::ftell(file);
    const int64_t len = fs::file_length(file);
    if (pos < 0 || len < 0) return -1;
    return pos >= len ? 1 : 0;
}

// read_text_line that also tells how many file bytes the line took.
int read_line_counted(std::FILE *file, char *buffer, int len, long *consumed) {
    const long before = std::ftell(file);
    if (before < 0) return -1;
    if (read_text_line(file, buffer, len) != 0) return -1;
    const long after = std::ftell(file);
    if (after < before || after - before > len) return -1;
    *consumed = after - before;
    return 0;
}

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

int read_config_line_counted(std::FILE *file, char *buffer, long *consumed) {
    if (read_line_counted(file, buffer, CONFIG_LINE_MAX, consumed) != 0) return -1;
    // The line's bytes up to its terminator occupy as many bytes as the file
    // gave (CR LF became LF NUL).
    for (long i = 0; i < *consumed; ++i) buffer[i] = upper(buffer[i]);
    return 0;
}

// The companion map file: drive, directory and base name of the S-record
// file and ".MAP". Where letter case matters (POSIX), a missing ".MAP" is
// looked up once more in the case of the S-record file's own extension, so
// that prog.mot finds prog.map.
void build_map_path(const char *path, const path_parts &p, char *map_path) {
    const size_t stem = p.dir_len + p.base_len;  // < len - 3, so ".MAP" fits
    std::memcpy(map_path, path, stem);
    std::memcpy(map_path + stem, ".MAP", 5);
#if !defined(_WIN32)
    if (fs::is_directory(map_path) >= 0) return;  // it exists
    const char *ext = path + stem;  // ".MOT" in some letter case
    for (size_t k = 1; k < 4; ++k)
        if (ext[k] >= 'a' && ext[k] <= 'z') map_path[stem + k] = static_cast<char>(map_path[stem + k] - 'A' + 'a');
#endif
}

}  // namespace

int scan_map_file(const char *map_path) {
    // Each S-record file gets only its own map's limit.
    map_limit = 0;
    std::FILE *file = fs::open_for_read(map_path);
    if (!file) return -1;
    int result = 0;
    char line[CONFIG_LINE_MAX + 1];
    for (;;) {
        const int end = end_state(file);
        if (end != 0) {
            if (end < 0) result = -1;
            break;
        }
        long consumed = 0;
        std::memset(line, 0, sizeof line);
        if (read_line_counted(file, line, CONFIG_LINE_MAX, &consumed) != 0) {
            result = -1;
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
    std::fclose(file);
    return result;
}

std::FILE *open_config_file(const char *path) {
    static constexpr char MAGIC[] = "CONFIG.VQX";
    std::FILE *file = fs::open_for_read(path);
    if (!file) {
        set_error(ERR_FOPEN);
        return nullptr;
    }
    char head[256];
    const size_t n = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file) || n < sizeof MAGIC - 1 || std::memcmp(head, MAGIC, sizeof MAGIC - 1) != 0 ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::FILE *prepare_send_file(const char *path, int *mode_out, char *name_field_out) {
    std::memset(name_field_out, 0, NAME_FIELD_SIZE);
    *mode_out = MODE_BINARY;
    name_buffer[0] = '\0';
    block_file = nullptr;
    block_end = 0;

    path_parts p{};
    if (!path || !split_path(path, p)) {
        set_error(ERR_FOPEN);  // a path that does not fit cannot be opened
        return nullptr;
    }
    const char *base = path + p.dir_len;
    const char *ext = base + p.base_len;

    int mode = MODE_BINARY;
    if (equals_nocase(ext, p.ext_len, ".MOT"))
        mode = MODE_SREC;
    else if (equals_nocase(base, p.base_len, "CONFIG") && equals_nocase(ext, p.ext_len, ".VQX"))
        mode = MODE_TEXT;
    *mode_out = mode;

    // Display name: base name and extension (fits: the whole path did).
    std::memcpy(name_buffer, base, p.base_len + p.ext_len);
    name_buffer[p.base_len + p.ext_len] = '\0';

    // Only 8.3 names fit the header's name field.
    if (p.base_len > 8 || p.ext_len > 4) {
        set_error(ERR_FOPEN);
        return nullptr;
    }
    std::memset(name_field_out, ' ', 8);
    std::memcpy(name_field_out, base, p.base_len);
    if (p.ext_len > 1)
        std::memcpy(name_field_out + 8, ext + 1, p.ext_len - 1);
    else
        std::memset(name_field_out + 8, ' ', 3);

    std::FILE *file = nullptr;
    switch (mode) {
    case MODE_SREC: {
        file = fs::open_for_read(path);
        if (!file) set_error(ERR_FOPEN);
        char map_path[SEND_PATH_MAX];
        build_map_path(path, p, map_path);
        if (scan_map_file(map_path) != 0) {
            if (file) std::fclose(file);
            file = nullptr;
            set_error(ERR_FOPEN);
        }
        break;
    }
    case MODE_TEXT:
        file = open_config_file(path);
        if (!file) set_error(ERR_FOPEN);
        break;
    default:
        file = fs::open_for_read(path);
        if (!file) set_error(ERR_FOPEN);
        break;
    }
    block_file = file;
    return file;
}

int fill_srecord_block(uint8_t *buffer, int capacity, int32_t *length_out, std::FILE *file) {
    std::memset(buffer, 0, FRAME_MAX);
    int fill = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            const int end = end_state(file);
            if (end < 0) return -1;
            if (end == 1) break;
        }
        int result = 0;
        const int produced = convert_srecord(buffer + fill, file, &result, map_limit);
        if (result == SREC_DATA || result == SREC_END)
            fill += produced;
        else if (result != SREC_LEFT_OUT)
            return -1;
        // Whole records only: stop with the first one past capacity - 23, and
        // never let the next one run past the buffer.
        if (fill > capacity - 23 || fill + SREC_RECORD_MAX > static_cast<int>(FRAME_MAX)) break;
    }
    *length_out = fill;
    return 0;
}

int read_config_line(std::FILE *file, char *buffer) {
    long consumed = 0;
    return read_config_line_counted(file, buffer, &consumed);
}

block_status read_block(std::FILE *file, int mode) {
    if (file != block_file) {
        block_file = file;
        block_end = 0;
    }
    int32_t length = 0;
    bool ok = false;
    if (mode == MODE_SREC) {
        ok = fill_srecord_block(file_buffer, SEND_BLOCK_SIZE, &length, file) == 0;
    } else if (mode == MODE_TEXT) {
        long consumed = 0;
        ok = read_config_line_counted(file, reinterpret_cast<char *>(file_buffer), &consumed) == 0;
        length = static_cast<int32_t>(consumed);
    } else {
        const size_t n = std::fread(file_buffer, 1, SEND_BLOCK_SIZE, file);
        ok = !std::ferror(file);
        length = static_cast<int32_t>(n);
    }
    const long position = ok ? std::ftell(file) : -1;
    const int end = ok ? end_state(file) : -1;
    if (position < 0 || end < 0) {
        // An abort block carries no data.
        snd_desc.block_length = 0;
        return block_status::failed;
    }
    snd_desc.block_length = length;
    // The 32-bit count runs round after 2 GiB instead of overflowing.
    progress_record.done = static_cast<int32_t>(static_cast<uint32_t>(progress_record.done) +
                                                static_cast<uint32_t>(position - block_end));
    block_end = position;
    return end == 1 ? block_status::last : block_status::more;
}

bool directory_part(const char *path, char *out, size_t out_size) {
    if (!out || out_size == 0) return false;
    out[0] = '\0';
    if (!path) return false;
    // A pattern longer than its buffer is not looked into.
    const size_t len = bounded_length(path, SEND_PATH_MAX);
    if (len >= SEND_PATH_MAX) return false;
    const size_t dir_len = end_of_last(path, len, fs::is_directory_separator);
    if (dir_len >= out_size) return false;
    std::memcpy(out, path, dir_len);
    out[dir_len] = '\0';
    return true;
}

}  // namespace tvk
