// File-system operations of the transfers on POSIX (Linux): descriptors,
// the receive's directory held as a descriptor and every file in it named
// relative to it, flock as the mark of a live receive's temporary file, and
// the directory search read with getdents64 into the search's own buffer.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

namespace {

int fd_of(file f) { return static_cast<int>(f.handle); }
int fd_of(const directory &d) { return static_cast<int>(d.handle); }

// ---- files to send -----------------------------------------------------------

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

int64_t read(file f, void *buffer, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_of(f), buffer, n);
        if (got >= 0) return static_cast<int64_t>(got);
        if (errno != EINTR) return -1;
    }
}

int64_t length(file f) {
    struct stat st;
    if (!is_open(f) || ::fstat(fd_of(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

result close(file f) {
    if (!is_open(f)) return RESULT_FAILED;
    // Linux releases the descriptor whatever close reports: it is never
    // closed twice.
    return ::close(fd_of(f)) == 0 ? RESULT_OK : RESULT_FAILED;
}

// ---- the directory of a receive --------------------------------------------

result open_directory(directory &d, const char *path, size_t path_len) {
    d.handle = -1;
    d.path[0] = '\0';
    if (path_len == 0 || path_len >= DIRECTORY_PATH_SIZE) return RESULT_FAILED;
    char p[DIRECTORY_PATH_SIZE];
    std::memcpy(p, path, path_len);
    p[path_len] = '\0';
    const int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return RESULT_FAILED;
    d.handle = fd;
    return RESULT_OK;
}

void close_directory(directory &d) {
    if (is_open(d)) ::close(fd_of(d));
    d.handle = -1;
}

entry_kind kind_of(const directory &d, const char *name) {
    struct stat st;
    if (::fstatat(fd_of(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_kind::missing;
    if (!S_ISREG(st.st_mode)) return entry_kind::other;
    return ::faccessat(fd_of(d), name, W_OK, 0) == 0 ? entry_kind::regular : entry_kind::read_only;
}

result create_held(const directory &d, const char *name, file &out) {
    out = NO_FILE;
    // O_EXCL: never an existing file, FIFO or hard link; with O_EXCL a
    // symbolic link of that name is not followed either (O_NOFOLLOW says so
    // once more).
    const int fd = ::openat(fd_of(d), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? RESULT_EXISTS : RESULT_FAILED;
    // Held from now on. Between the create and the lock another receive's
    // sweep may have taken the file for a stale one: it holds the lock now,
    // or has removed the name already. Either way this name is given up.
    // A file system without flock holds nothing, and a sweep there removes
    // nothing either.
    struct stat st;
    const bool taken = (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
                       (::fstat(fd, &st) == 0 && st.st_nlink == 0);
    if (taken) {
        ::close(fd);
        return RESULT_EXISTS;
    }
    out = file{fd};
    return RESULT_OK;
}

// False when writing n more bytes at the file's position would pass the
// process's file-size limit: such a write raises SIGXFSZ, which ends a
// process that does not ignore it.
bool within_size_limit(int fd, size_t n) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    return static_cast<rlim_t>(at) + n <= limit.rlim_cur;
}

result write(file f, const void *data, size_t n) {
    if (!within_size_limit(fd_of(f), n)) {
        errno = EFBIG;
        return RESULT_FAILED;
    }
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

result sync_descriptor(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return RESULT_OK;
        if (errno != EINTR) return RESULT_FAILED;
    }
}

result sync(file f) { return sync_descriptor(fd_of(f)); }

result rename_held(const directory &d, file, const char *from, const char *to) {
    return ::renameat(fd_of(d), from, fd_of(d), to) == 0 ? RESULT_OK : RESULT_FAILED;
}

result sync_directory(const directory &d) { return sync_descriptor(fd_of(d)); }

result remove_held(const directory &d, file, const char *name) {
    return ::unlinkat(fd_of(d), name, 0) == 0 ? RESULT_OK : RESULT_FAILED;
}

bool remove_unheld(const directory &d, const char *name) {
    const int fd = ::openat(fd_of(d), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held, named;
    // Only a regular file nobody holds; and only if the name still is that
    // file once this side holds it.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(fd_of(d), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        removed = ::unlinkat(fd_of(d), name, 0) == 0;
    ::close(fd);
    return removed;
}

// ---- directory search ------------------------------------------------------

// The search state behind the opaque storage: the directory's descriptor
// and the entries of the last getdents64, in its own buffer.
struct posix_search {
    int fd_plus_1;   // the descriptor + 1: zeroed storage is a search not started
    uint32_t pos;    // next entry in buffer
    uint32_t fill;   // bytes of entries in buffer
    char mask[256];  // last component of the pattern
    alignas(8) unsigned char buffer[4096];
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

int fd_of(const posix_search &s) { return s.fd_plus_1 - 1; }

search_result next_match(posix_search &s, char *name_out, size_t name_size) {
    if (s.fd_plus_1 == 0) return search_result::error;
    for (;;) {
        if (s.pos >= s.fill) {
            ssize_t got;
            do got = ::getdents64(fd_of(s), s.buffer, sizeof s.buffer);
            while (got < 0 && errno == EINTR);
            if (got < 0) return search_result::error;
            if (got == 0) return search_result::end;
            s.pos = 0;
            s.fill = static_cast<uint32_t>(got);
        }
        const auto *entry = reinterpret_cast<const struct dirent64 *>(s.buffer + s.pos);
        s.pos += entry->d_reclen;
        if (::fnmatch(s.mask, entry->d_name, 0) != 0) continue;
        // A name that cannot be handed back whole is not a match.
        if (copy_bounded(name_out, name_size, entry->d_name, std::strlen(entry->d_name)))
            return search_result::found;
    }
}

// Starts the search of the directory open at `fd` (taken over) for `mask`.
search_result start_search(posix_search &s, int fd, const char *mask, size_t mask_len, char *name_out,
                           size_t name_size) {
    if (!copy_bounded(s.mask, sizeof s.mask, mask, mask_len)) {
        ::close(fd);
        return search_result::error;
    }
    s.fd_plus_1 = fd + 1;
    return next_match(s, name_out, name_size);
}

void reset(posix_search &s) {
    s.fd_plus_1 = 0;
    s.pos = s.fill = 0;
    s.mask[0] = '\0';
}

search_result search_first(search_state &state, const char *pattern, char *name_out, size_t name_size) {
    posix_search &s = state_of(state);
    reset(s);
    if (!pattern || !name_out || name_size == 0) return search_result::error;
    const size_t len = ::strnlen(pattern, 256);
    if (len >= 256) return search_result::error;
    const char *slash = std::strrchr(pattern, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - pattern) + 1 : 0;
    char dir[256];
    if (!copy_bounded(dir, sizeof dir, pattern, dir_len)) return search_result::error;
    const int fd = ::open(dir_len ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return search_result::error;
    return start_search(s, fd, pattern + dir_len, len - dir_len, name_out, name_size);
}

search_result search_in(search_state &state, const directory &d, const char *mask, char *name_out,
                        size_t name_size) {
    posix_search &s = state_of(state);
    reset(s);
    if (!is_open(d) || !mask || !name_out || name_size == 0) return search_result::error;
    // A descriptor of its own, so that the search's position is its own.
    const int fd = ::openat(fd_of(d), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return search_result::error;
    return start_search(s, fd, mask, std::strlen(mask), name_out, name_size);
}

search_result search_next(search_state &state, char *name_out, size_t name_size) {
    if (!name_out || name_size == 0) return search_result::error;
    return next_match(state_of(state), name_out, name_size);
}

search_result search_rewind(search_state &state, char *name_out, size_t name_size) {
    posix_search &s = state_of(state);
    if (s.fd_plus_1 == 0 || !name_out || name_size == 0) return search_result::error;
    if (::lseek(fd_of(s), 0, SEEK_SET) != 0) return search_result::error;
    s.pos = s.fill = 0;
    return next_match(s, name_out, name_size);
}

void search_close(search_state &state) {
    posix_search &s = state_of(state);
    if (s.fd_plus_1 != 0) ::close(fd_of(s));
    s.fd_plus_1 = 0;
}

bool exists(const char *path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

bool is_directory(const char *path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const calls system_calls = {
    .open_for_read = open_for_read,
    .read = read,
    .length = length,
    .close = close,
    .open_directory = open_directory,
    .close_directory = close_directory,
    .kind_of = kind_of,
    .create_held = create_held,
    .write = write,
    .sync = sync,
    .rename_held = rename_held,
    .sync_directory = sync_directory,
    .remove_held = remove_held,
    .remove_unheld = remove_unheld,
    .search_first = search_first,
    .search_in = search_in,
    .search_next = search_next,
    .search_rewind = search_rewind,
    .search_close = search_close,
    .exists = exists,
    .is_directory = is_directory,
};

bool search_active(const search_state &state) {
    return reinterpret_cast<const posix_search *>(state.opaque)->fd_plus_1 != 0;
}

void fit_companion_case(const calls &os, char *path, size_t ext_at, const char *model) {
    if (os.exists(path)) return;
    for (size_t k = 0; path[ext_at + k] != '\0' && model[k] != '\0'; ++k)
        if (model[k] >= 'a' && model[k] <= 'z' && path[ext_at + k] >= 'A' && path[ext_at + k] <= 'Z')
            path[ext_at + k] = static_cast<char>(path[ext_at + k] - 'A' + 'a');
}

}  // namespace tvk::fs
