// Line reader for text files opened in binary mode.
#include "transfer/text_line.h"

#include <cstring>

#include "platform/fs.h"

namespace tvk {

int read_text_line(std::FILE *file, char *buffer, int len) {
    if (!file || !buffer || len <= 0) return -1;
    const size_t want = static_cast<size_t>(len);
    const size_t n = std::fread(buffer, 1, want, file);
    if (std::ferror(file)) return -1;
    if (n < want && !std::feof(file)) return -1;

    const void *lf_at = std::memchr(buffer, '\n', n);
    if (!lf_at) return 0;  // no line end within len bytes: a piece, unterminated
    const size_t lf = static_cast<size_t>(static_cast<const char *>(lf_at) - buffer);
    if (lf > 0 && buffer[lf - 1] == '\r') {
        buffer[lf - 1] = '\n';
        buffer[lf] = '\0';
    } else {
        buffer[lf + 1] = '\0';  // within the len + 1 bytes: lf < n <= len
    }
    // Give back what was read beyond the line so that the next read starts
    // with the next line.
    const long beyond = static_cast<long>(n - lf - 1);
    if (std::fseek(file, -beyond, SEEK_CUR) != 0) return -1;
    return 0;
}

int read_line_counted(std::FILE *file, char *buffer, int len, long *consumed) {
    const long before = std::ftell(file);
    if (before < 0) return -1;
    if (read_text_line(file, buffer, len) != 0) return -1;
    const long after = std::ftell(file);
    if (after < before || after - before > len) return -1;
    *consumed = after - before;
    return 0;
}

int end_state(std::FILE *file) {
    const long pos = std::ftell(file);
    const int64_t len = fs::file_length(file);
    if (pos < 0 || len < 0) return -1;
    return pos >= len ? 1 : 0;
}

}  // namespace tvk
