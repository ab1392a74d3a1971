// File-system calls of the transfers on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

std::FILE *create_for_write(const char *path) {
    // O_NOFOLLOW: a name from the station must not redirect the write
    // through a symbolic link planted in the target directory.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (fd < 0) return nullptr;
    std::FILE *file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

std::FILE *open_for_read(const char *path) { return std::fopen(path, "rb"); }

int remove_file(const char *path) { return std::remove(path) == 0 ? 0 : -1; }

int64_t file_length(std::FILE *file) {
    struct stat st;
    if (!file || ::fstat(::fileno(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int is_directory(const char *path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

void fit_companion_case(char *path, size_t ext_at, const char *model) {
    if (is_directory(path) >= 0) return;  // it exists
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

void search_close(search_state &state) {
    posix_search &s = state_of(state);
    if (s.handle) ::closedir(s.handle);
    s.handle = nullptr;
}

bool search_active(search_state &state) { return state_of(state).handle != nullptr; }

}  // namespace tvk::fs
