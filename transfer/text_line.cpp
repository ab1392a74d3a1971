// Line reader for text files read in binary.
#include "transfer/text_line.h"

#include <cstring>

namespace tvk {

result read_text_line(file_reader &r, char *buffer, int len, long *consumed) {
    if (!buffer || len <= 0) return RESULT_FAILED;
    const size_t want = static_cast<size_t>(len);
    const int64_t avail = reader_peek(r, want);
    if (avail < 0) return RESULT_FAILED;
    const size_t n = static_cast<size_t>(avail) < want ? static_cast<size_t>(avail) : want;
    std::memcpy(buffer, r.buffer + r.pos, n);

    size_t used = n;  // no line end within len bytes: a piece, unterminated
    const void *lf_at = std::memchr(buffer, '\n', n);
    if (lf_at) {
        const size_t lf = static_cast<size_t>(static_cast<const char *>(lf_at) - buffer);
        if (lf > 0 && buffer[lf - 1] == '\r') {
            buffer[lf - 1] = '\n';
            buffer[lf] = '\0';
        } else {
            buffer[lf + 1] = '\0';  // within the len + 1 bytes: lf < n <= len
        }
        used = lf + 1;  // the next read starts with the next line
    }
    reader_take(r, used);
    if (consumed) *consumed = static_cast<long>(used);
    return RESULT_OK;
}

}  // namespace tvk
