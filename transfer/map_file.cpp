// The ".MAP" file beside an S-record file.
#include "transfer/map_file.h"

#include <cstring>

#include "line.h"
#include "transfer/records.h"
#include "transfer/text_line.h"

namespace tvk {

// Tries the map's lines in turn until map_line_limit accepts one; running out of lines without a
// match is still RESULT_OK.
result scan_map_file(line &ln, const char *map_path) {
    // Each S-record file gets only its own map's limit.
    int32_t &map_limit = ln.transfer.map_limit;
    // Cleared before the open, so a map that cannot be opened leaves no earlier file's limit
    // behind.
    map_limit = 0;
    file_reader &file = ln.transfer.map_file;
    TVK_TRY(reader_open(file, *ln.transfer.fs, map_path));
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
        // Leaves out the line feed: "R 1\n" with consumed 4 gives 3; an unterminated last line
        // counts whole.
        const size_t line_len =
            lf ? static_cast<size_t>(static_cast<const char *>(lf) - line) : static_cast<size_t>(consumed);
        if (map_line_limit(line, line_len, &map_limit)) break;
    }
    // A failed read breaks out instead of returning, so it also gets here.
    reader_close(file);
    return outcome;
}

}  // namespace tvk
