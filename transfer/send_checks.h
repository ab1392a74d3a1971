// The checks a file must pass to be sent, as pure functions of its name and
// its bytes (no transfer state, nothing but the file system for the map's
// letter case): how a name decides the send mode and fits the header's name
// field, what a configuration file must start with, how a text file is cut
// into lines, which S-record lines the converter takes and what it makes of
// them, and which map line gives the address limit. The send-file
// preparation and the S-record converter decide with these functions, and
// the host tool runs the same ones before a transfer, so that it names the
// reason the library would refuse a file (the library itself reports only
// "could not be opened" or "could not be read").
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs.h"
#include "transfer/send_path.h"

namespace tvk {

// ---- the name ---------------------------------------------------------------

// Send modes, chosen from the name.
constexpr int MODE_SREC = 0;     // ".MOT": converted S-records
constexpr int MODE_TEXT = 1;     // "CONFIG.VQX": upper-cased text lines
constexpr int MODE_BINARY = -1;  // anything else: raw blocks

// The mode of the file named `name` (base name and extension, dot included,
// as split_path cuts them; letter case ignored).
int send_mode_of(const char *name, const path_parts &p);

// Whether a name fits the 11-byte name field of the file header: a base of
// at most 8 characters and an extension of at most 3, without a space (a
// space would end the name there at the station: it would arrive cut short).
enum class header_name_check { fits, not_8_3, holds_space };
header_name_check check_header_name(const char *name, const path_parts &p);

// ---- the configuration file -------------------------------------------------

constexpr char CONFIG_MAGIC[] = "CONFIG.VQX";
constexpr size_t CONFIG_MAGIC_LENGTH = sizeof CONFIG_MAGIC - 1;

// The first `n` bytes of a configuration file start with CONFIG_MAGIC,
// byte for byte (upper case).
bool config_head_ok(const uint8_t *head, size_t n);

// ---- text lines ---------------------------------------------------------------

// Cuts the next line off `data` (`avail` bytes) as the line reader hands it
// out: at most `len` bytes into `buffer` (len + 1 bytes); a line ending
// CR LF comes back as LF NUL, one ending LF as LF NUL; without a line feed
// within `len` bytes the piece is unterminated. Returns the bytes taken.
size_t cut_text_line(const uint8_t *data, size_t avail, char *buffer, size_t len);

// ---- S-records ----------------------------------------------------------------

// Longest text line the converter reads, line end included (CR LF counts
// two), and the most bytes one converted record can take: a 128-character S1
// line holds 60 data bytes, giving 1 (extra 'S') + 10 + 60.
constexpr int SREC_LINE_MAX = 128;
constexpr int SREC_RECORD_MAX = 71;

enum class srecord_check {
    header,           // S0: consumed, nothing converted
    data,             // S1, S2, S3
    end,              // S7, S8, S9
    not_a_record,     // does not start with 'S' (an empty line, the end of the file, text)
    count_record,     // S5 or S6: no place in the record stream
    unknown_type,     // S4 or any other character after the 'S'
    too_short,        // the count or the address runs past the line
    count_past_line,  // the count claims more data than the line holds
};

// What a line says, for the converter.
struct srecord_line {
    srecord_check check;
    char type;          // the character after 'S'
    int address_bytes;  // 2, 3 or 4 (0 for a header)
    int data_count;     // data bytes (count - address - checksum, at least 0)
    int data_at;        // where the data's hex digits start in the line
    uint32_t address;
};
constexpr bool srecord_taken(srecord_check c) {
    return c == srecord_check::header || c == srecord_check::data || c == srecord_check::end;
}

// Checks one line as cut_text_line leaves it (a buffer of SREC_LINE_MAX + 1
// bytes; the line ends at its LF, its NUL or after SREC_LINE_MAX bytes).
// Hex digits are not validated: the converter takes what the formula gives.
srecord_line check_srecord_line(const char *line);

// Hex digits as the converter reads them.
uint32_t srecord_hex(const char *text, int digits);

// Bytes the converter writes for a data or end record (the 'S' a header line
// puts in front of the next record not counted).
constexpr int srecord_output_length(const srecord_line &l) {
    return l.check == srecord_check::end ? 18 : l.check == srecord_check::data ? 10 + l.data_count : 0;
}

// A whole S-record text as the send converts it, block after block: the
// first line it refuses (1-based; 0 when it takes every line) with that
// line's check, and the bytes of the converted stream that goes on the line
// (records at or above `limit` left out; 0: no limit).
struct srecord_text_check {
    size_t refused_line;
    srecord_line refused;
    const uint8_t *refused_text;  // the refused line's first byte in the text
    size_t refused_length;        // its bytes as the converter read them
    uint64_t converted_bytes;
};
srecord_text_check check_srecord_text(const uint8_t *text, size_t n, int32_t limit);

// ---- the map file ---------------------------------------------------------------

constexpr int MAP_LINE_MAX = 256;

// A line (its first `line_len` bytes, without the line end) that gives the
// address limit: it starts with 'R' or 'B' and a space and holds an 'H' from
// its third byte on. Then *limit is the 8 characters that follow the 'H' and
// one more, as a base-16 number, when the number takes all 8 (else 0).
bool map_line_limit(const char *line, size_t line_len, int32_t *limit);

// The address limit a whole map text gives (its first such line; 0 when none).
int32_t map_text_limit(const uint8_t *text, size_t n);

// The companion map file of the S-record file `path` (split as p) into
// map_path (SEND_PATH_MAX bytes): drive, directory and base name and ".MAP"
// in the letter case the file system finds (see fs::fit_companion_case).
void companion_map_path(const fs::calls &os, const char *path, const path_parts &p, char *map_path);

}  // namespace tvk
