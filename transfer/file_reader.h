// Reading a file through a static buffer of its own: one system call per
// buffer instead of per line or record, no C runtime stream. A reader hands
// out at most `limit` bytes (the length the file had when it was opened,
// which is the length a file header announces); a file that ends before it
// is a read error, bytes beyond it are never read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs.h"

namespace tvk {

constexpr size_t READ_BUFFER_SIZE = 8192;

struct file_reader {
    const fs::calls *fs;  // the operations it was opened with
    fs::file file;
    int64_t limit;     // bytes the reader hands out in all
    int64_t consumed;  // bytes handed out (taken off the buffer) so far
    int64_t fetched;   // bytes read from the file so far
    size_t pos;        // first unread byte in buffer
    size_t fill;       // bytes in buffer
    bool error;        // a read failed, or the file ended before its limit
    uint8_t buffer[READ_BUFFER_SIZE];
};

// Opens a regular file (open_for_read of `os`, whose operations the reader
// uses from then on) with limit = its length. RESULT_FAILED, and the reader
// closed, when it cannot be opened or measured.
result reader_open(file_reader &r, const fs::calls &os, const char *path);
// Closes the file (harmless when none is open).
void reader_close(file_reader &r);
bool reader_is_open(const file_reader &r);

// Makes at least `want` bytes (or all that is left before the limit)
// available at r.buffer + r.pos; returns how many are, or -1 after an error.
int64_t reader_peek(file_reader &r, size_t want);
// Takes n bytes (n at most what reader_peek made available).
void reader_take(file_reader &r, size_t n);
// Up to n bytes into out; fewer only at the limit. -1 after an error.
int64_t reader_read(file_reader &r, void *out, size_t n);

// Every byte up to the limit has been handed out.
inline bool reader_at_end(const file_reader &r) { return r.consumed >= r.limit; }

}  // namespace tvk
