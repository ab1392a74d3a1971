// Line reader for text files read in binary.
#include "transfer/text_line.h"

#include "transfer/send_checks.h"

namespace tvk {

result read_text_line(file_reader &r, char *buffer, int len, long *consumed) {
    if (!buffer || len <= 0) return RESULT_FAILED;
    const size_t want = static_cast<size_t>(len);
    const int64_t avail = reader_peek(r, want);
    if (avail < 0) return RESULT_FAILED;
    // The cut is the one the send checks make of the same text.
    const size_t used = cut_text_line(r.buffer + r.pos, static_cast<size_t>(avail), buffer, want);
    reader_take(r, used);
    if (consumed) *consumed = static_cast<long>(used);
    return RESULT_OK;
}

}  // namespace tvk
