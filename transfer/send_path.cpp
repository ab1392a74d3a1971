// Paths of the send side.
#include "transfer/send_path.h"

#include <cstring>

#include "platform/fs.h"

namespace tvk {

namespace {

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

}  // namespace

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
