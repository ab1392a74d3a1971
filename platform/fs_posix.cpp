// File-system calls of the transfers on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

namespace {
int fd_of(file f) { return static_cast<int>(f.handle); }
}  // namespace

file open_for_read(const char *path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below like every other file that is not a regular one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NO_FILE;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return NO_FILE;
    }
    return file{fd};
}

result create_new(const char *path, file &out) {
    out = NO_FILE;
    // O_EXCL: never an existing file, FIFO or hard link; with O_EXCL a
    // symbolic link of that name is not followed either (O_NOFOLLOW says so
    // once more).
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? RESULT_EXISTS : RESULT_FAILED;
    out = file{fd};
    return RESULT_OK;
}

int64_t read(file f, void *buffer, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_of(f), buffer, n);
        if (got >= 0) return static_cast<int64_t>(got);
        if (errno != EINTR) return -1;
    }
}

result write_all(file f, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd_of(f), p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return RESULT_FAILED;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return RESULT_OK;
}

int64_t length(file f) {
    struct stat st;
    if (!is_open(f) || ::fstat(fd_of(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

result close(file f) {
    if (!is_open(f)) return RESULT_FAILED;
    return ::close(fd_of(f)) == 0 ? RESULT_OK : RESULT_FAILED;
}

result remove_file(const char *path) { return ::unlink(path) == 0 ? RESULT_OK : RESULT_FAILED; }

result rename_replace(const char *from, const char *to) {
    return ::rename(from, to) == 0 ? RESULT_OK : RESULT_FAILED;
}

entry_kind kind_of(const char *path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return entry_kind::missing;
    if (!S_ISREG(st.st_mode)) return entry_kind::other;
    return ::access(path, W_OK) == 0 ? entry_kind::regular : entry_kind::read_only;
}

bool exists(const char *path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

bool is_directory(const char *path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void fit_companion_case(char *path, size_t ext_at, const char *model) {
    if (exists(path)) return;
    for (size_t k = 0; path[ext_at + k] != '\0' && model[k] != '\0'; ++k)
        if (model[k] >= 'a' && model[k] <= 'z' && path[ext_at + k] >= 'A' && path[ext_at + k] <= 'Z')
            path[ext_at + k] = static_cast<char>(path[ext_at + k] - 'A' + 'a');
}

namespace {

// The search state behind the opaque storage.
struct posix_search {
    DIR *handle;    // nullptr when not started
    char dir[256];  // directory part of the pattern
    char mask[256]; // last component
};
static_assert(sizeof(posix_search) <= SEARCH_STATE_SIZE && alignof(posix_search) <= 8);
posix_search &state_of(search_state &s) { return *reinterpret_cast<posix_search *>(s.opaque); }

// Copies at most size - 1 bytes and the NUL; false when src does not fit.
bool copy_bounded(char *dst, size_t size, const char *src, size_t len) {
    if (len >= size) return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

search_result next_match(posix_search &s, char *name_out, size_t name_size) {
    DIR *dir = s.handle;
    if (!dir) return search_result::error;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) return errno == 0 ? search_result::end : search_result::error;
        if (::fnmatch(s.mask, entry->d_name, 0) != 0) continue;
        // A name that cannot be handed back whole is not a match.
        if (copy_bounded(name_out, name_size, entry->d_name, std::strlen(entry->d_name)))
            return search_result::found;
    }
}

}  // namespace

search_result search_first(search_state &state, const char *pattern, char *name_out, size_t name_size) {
    posix_search &s = state_of(state);
    s.handle = nullptr;
    s.dir[0] = '\0';
    s.mask[0] = '\0';
    if (!pattern || !name_out || name_size == 0) return search_result::error;
    const size_t len = ::strnlen(pattern, sizeof s.dir);
    if (len >= sizeof s.dir) return search_result::error;
    const char *slash = std::strrchr(pattern, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - pattern) + 1 : 0;
    if (!copy_bounded(s.dir, sizeof s.dir, pattern, dir_len) ||
        !copy_bounded(s.mask, sizeof s.mask, pattern + dir_len, len - dir_len))
        return search_result::error;
    DIR *dir = ::opendir(dir_len ? s.dir : ".");
    if (!dir) return search_result::error;
    s.handle = dir;
    return next_match(s, name_out, name_size);
}

search_result search_next(search_state &state, char *name_out, size_t name_size) {
    if (!name_out || name_size == 0) return search_result::error;
    return next_match(state_of(state), name_out, name_size);
}

search_result search_rewind(search_state &state, char *name_out, size_t name_size) {
    posix_search &s = state_of(state);
    if (!s.handle || !name_out || name_size == 0) return search_result::error;
    ::rewinddir(s.handle);
    return next_match(s, name_out, name_size);
}

void search_close(search_state &state) {
    posix_search &s = state_of(state);
    if (s.handle) ::closedir(s.handle);
    s.handle = nullptr;
}

bool search_active(search_state &state) { return state_of(state).handle != nullptr; }

}  // namespace tvk::fs
