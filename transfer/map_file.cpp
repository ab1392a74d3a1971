// The ".MAP" file beside an S-record file.
#include "transfer/map_file.h"

#include <cstring>

#include "transfer/records.h"
#include "transfer/text_line.h"

namespace tvk {

int scan_map_file(const char *map_path) {
    // Each S-record file gets only its own map's limit.
    map_limit = 0;
    file_reader &file = the_transfer.map_file;
    if (!reader_open(file, map_path)) return -1;
    int result = 0;
    char line[MAP_LINE_MAX + 1];
    while (!reader_at_end(file)) {
        long consumed = 0;
        std::memset(line, 0, sizeof line);
        if (read_text_line(file, line, MAP_LINE_MAX, &consumed) != 0) {
            result = -1;
            break;
        }
        const void *lf = std::memchr(line, '\n', static_cast<size_t>(consumed));
        const size_t line_len =
            lf ? static_cast<size_t>(static_cast<const char *>(lf) - line) : static_cast<size_t>(consumed);
        if (map_line_limit(line, line_len, &map_limit)) break;
    }
    reader_close(file);
    return result;
}

}  // namespace tvk
