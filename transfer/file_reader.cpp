// Reading a file through a static buffer of its own.
#include "transfer/file_reader.h"

#include <cstring>

namespace tvk {

// The reader must already be in a valid state, holding an open file or NO_FILE, because the old
// file is closed first, through the fs pointer it was opened with.
result reader_open(file_reader &r, const fs::calls &os, const char *path) {
    reader_close(r);
    r.fs = &os;
    r.limit = r.consumed = r.fetched = 0;
    r.pos = r.fill = 0;
    r.error = false;
    if (!path) return RESULT_FAILED;
    r.file = os.open_for_read(path);
    if (!fs::is_open(r.file)) return RESULT_FAILED;
    r.limit = os.length(r.file);
    if (r.limit < 0) {
        reader_close(r);
        return RESULT_FAILED;
    }
    return RESULT_OK;
}

// May be called repeatedly: NO_FILE turns a second close into a no-op.
void reader_close(file_reader &r) {
    if (fs::is_open(r.file)) r.fs->close(r.file);
    r.file = fs::NO_FILE;
}

bool reader_is_open(const file_reader &r) { return fs::is_open(r.file); }

// Returns how many unread bytes are buffered, possibly more than want, without consuming them; 0
// at the limit, and -1 for good after an error.
int64_t reader_peek(file_reader &r, size_t want) {
    if (r.error) return -1;
    const int64_t left = r.limit - r.consumed;
    if (want > static_cast<size_t>(left)) want = static_cast<size_t>(left);
    if (want > READ_BUFFER_SIZE) want = READ_BUFFER_SIZE;
    if (r.fill - r.pos >= want) return static_cast<int64_t>(r.fill - r.pos);
    // Keep what is buffered, at the front, and read behind it; never past the
    // limit.
    std::memmove(r.buffer, r.buffer + r.pos, r.fill - r.pos);
    // With pos 100, fill 130 and want 50, the 30 unread bytes move to the front and reading goes
    // on from offset 30 until at least 50 are there.
    r.fill -= r.pos;
    r.pos = 0;
    while (r.fill < want) {
        size_t room = READ_BUFFER_SIZE - r.fill;
        const int64_t unfetched = r.limit - r.fetched;
        if (static_cast<int64_t>(room) > unfetched) room = static_cast<size_t>(unfetched);
        const int64_t got = r.fs->read(r.file, r.buffer + r.fill, room);
        if (got <= 0) {
            // A failed read, or a file that ended before the length it had.
            r.error = true;
            return -1;
        }
        r.fill += static_cast<size_t>(got);
        r.fetched += got;
    }
    return static_cast<int64_t>(r.fill - r.pos);
}

// n must not exceed what the last peek returned; nothing here checks it.
void reader_take(file_reader &r, size_t n) {
    r.pos += n;
    r.consumed += static_cast<int64_t>(n);
}

// Returns less than n only at the limit: a 5000-byte file read by 2048 gives 2048, 2048, 904, then
// 0. An error gives -1 even if some bytes were already copied.
int64_t reader_read(file_reader &r, void *out, size_t n) {
    uint8_t *dst = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < n && !reader_at_end(r)) {
        const int64_t avail = reader_peek(r, n - done);
        if (avail < 0) return -1;
        size_t k = static_cast<size_t>(avail);
        if (k > n - done) k = n - done;
        std::memcpy(dst + done, r.buffer + r.pos, k);
        reader_take(r, k);
        done += k;
    }
    return static_cast<int64_t>(done);
}

}  // namespace tvk
