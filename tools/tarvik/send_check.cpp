/*
 * Predicts, before anything goes on the line, whether the library would refuse a file and how many
 * bytes its data blocks would carry. The checks run from cheap to costly: path length, header
 * name, reading the whole file, then the content rules of its send mode. The first problem ends
 * the check, so a file gets one reason. A file sent as S-records also needs its companion map
 * file, and its byte count is that of the converted records instead of the file size.
 */
#include "tools/tarvik/send_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fs.h"
#include "tools/common/usage.h"
#include "transfer/send_checks.h"
#include "transfer/send_path.h"

namespace tvk::tool {

namespace {

// The whole file, opened as the library opens it (a regular file only);
// false with the reason.
bool read_as_library(const std::string &path, std::string &out, std::string &why) {
    // A path that does not exist passes this test on purpose: the open below fails on it and
    // supplies the system's own wording.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        why = "not a regular file";
        return false;
    }
    // Cleared so that an error left by an earlier call is not reported as the cause; if the open
    // fails without setting errno, the message falls back to ENOENT.
    errno = 0;
    const tvk::fs::calls &os = tvk::fs::system_calls;
    tvk::fs::file f = os.open_for_read(path.c_str());
    if (!tvk::fs::is_open(f)) {
        why = strerror(errno ? errno : ENOENT);
        return false;
    }
    // A read may return less than the buffer holds, so the loop ends only at 0 (end of file) or a
    // negative result. After a failed read, out keeps the part read so far, and callers use it
    // only when the result is true.
    char buffer[8192];
    out.clear();
    for (;;) {
        const int64_t n = os.read(f, buffer, sizeof buffer);
        if (n < 0) {
            // The message is taken before the close, which could change errno.
            why = strerror(errno);
            os.close(f);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    os.close(f);
    return true;
}

const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Why the converter refuses the text, in words.
std::string srecord_refusal(const std::string &text, const tvk::srecord_text_check &t) {
    // refused_text points into the checked bytes, so the subtraction gives an offset only while
    // text is the same unmodified string that was handed to check_srecord_text.
    const size_t line = t.refused_line;
    const size_t at = static_cast<size_t>(t.refused_text - bytes_of(text));
    // A piece the converter cut off a longer line, or the rest of such a line.
    const bool cut = t.refused_length == static_cast<size_t>(tvk::SREC_LINE_MAX) &&
                     std::memchr(t.refused_text, '\n', t.refused_length) == nullptr;
    // A piece that starts neither at the file's start nor just after a newline is the tail of a
    // line already cut. Testing at > 0 first keeps text[at - 1] inside the string.
    const bool rest = at > 0 && text[at - 1] != '\n';
    if (cut || rest)
        return format("line %zu: longer than %d characters with its line end (the converter reads lines of at most "
                      "%d bytes)",
                      line, tvk::SREC_LINE_MAX, tvk::SREC_LINE_MAX);
    const std::string piece = text.substr(at, t.refused_length);
    switch (t.refused.check) {
    case tvk::srecord_check::not_a_record:
        // Has to come before the zero-length test: an empty file has a refused length of 0 too,
        // and would be reported as ending after a header.
        if (text.empty()) return "the file is empty; it must hold S-records";
        if (t.refused_length == 0)
            return "the file ends after an S0 header line; a header must be followed by a data or end record";
        if (piece == "\n" || piece == "\r\n")
            return format("line %zu: an empty line; the file must hold S-records only (S0, S1, S2, S3, S7, S8, "
                          "S9), one per line",
                          line);
        return format("line %zu: not an S-record (it does not start with S and a type digit)", line);
    case tvk::srecord_check::count_record:
        return format("line %zu: an S%c record (a count of the data records), which the station's record stream has "
                      "no place for; write the file without count records (srec_cat IN -o OUT "
                      "-disable=data-count)",
                      line, t.refused.type);
    case tvk::srecord_check::unknown_type:
        return format("line %zu: an S%c record, a type the station's record stream has no place for", line,
                      t.refused.type);
    case tvk::srecord_check::too_short: return format("line %zu: too short for its count and address", line);
    case tvk::srecord_check::count_past_line:
        return format("line %zu: its count claims more data than the line holds", line);
    default: return format("line %zu: refused", line);
    }
}

// Leaves problem empty when every check passes. line_bytes may already be set when a later check
// finds a problem; check_file_to_send puts that right.
file_check check_file(const std::string &path) {
    file_check out;
    tvk::path_parts p{};
    if (!tvk::split_path(path.c_str(), p)) {
        out.problem = format("its path is %zu characters long; the library takes paths of at most %zu", path.size(),
                             LIBRARY_PATH_MAX);
        return out;
    }
    switch (tvk::check_header_name(path.c_str(), p)) {
    case tvk::header_name_check::not_8_3:
        out.problem = "not an 8.3 name (up to 8 characters, a dot, up to 3); rename it";
        return out;
    case tvk::header_name_check::holds_space:
        out.problem = "the name holds a space, which the file header cannot carry (the station would take the name "
                      "only up to it); rename it";
        return out;
    case tvk::header_name_check::fits: break;
    }
    std::string text, why;
    if (!read_as_library(path, text, why)) {
        out.problem = "cannot be read: " + why;
        return out;
    }
    // Right as it stands for raw and text modes, where a block's length is the number of file
    // bytes it took; the S-record case below replaces it.
    out.line_bytes = static_cast<long long>(text.size());
    switch (tvk::send_mode_of(path.c_str(), p)) {
    case tvk::MODE_SREC: {
        char map_path[tvk::SEND_PATH_MAX];
        tvk::companion_map_path(tvk::fs::system_calls, path.c_str(), p, map_path);
        std::string map;
        // The map is required, since the address limit for the conversion comes from it. The call
        // reuses why, so the messages below give the map's error.
        if (!read_as_library(map_path, map, why)) {
            const std::string base = path.substr(p.dir_len, p.base_len);
            // The error code overload does not throw; a lookup that fails counts as absent and
            // gives the message about the missing map.
            std::error_code ec;
            out.problem = std::filesystem::exists(map_path, ec)
                              ? "its map file " + std::string(map_path) + " cannot be read: " + why
                              : "no " + base +
                                    ".MAP beside it: a .MOT goes with the address limit of its map file (a line such "
                                    "as 'R  H 00100000')";
            return out;
        }
        const tvk::srecord_text_check t =
            tvk::check_srecord_text(bytes_of(text), text.size(), tvk::map_text_limit(bytes_of(map), map.size()));
        // A refused_line of 0 means the converter took the whole text.
        if (t.refused_line != 0) out.problem = srecord_refusal(text, t);
        out.line_bytes = static_cast<long long>(t.converted_bytes);
        break;
    }
    case tvk::MODE_TEXT:
        if (!tvk::config_head_ok(bytes_of(text), text.size()))
            out.problem = "a CONFIG.VQX must start with the text CONFIG.VQX";
        break;
    default: break;
    }
    return out;
}

}  // namespace

// Callers get either a problem with -1 or a byte count with no problem. A 5000-byte configuration
// file with a wrong first line leaves check_file with 5000 and comes out here as -1.
file_check check_file_to_send(const std::string &path) {
    file_check out = check_file(path);
    if (!out.problem.empty()) out.line_bytes = -1;  // nothing of it goes on the line
    return out;
}

}  // namespace tvk::tool
