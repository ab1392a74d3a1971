// File-system calls of the transfers on Win32: C runtime streams in binary
// mode, FindFirstFileA/FindNextFileA for the send pattern, GetFileAttributesA
// for the directory test.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

std::FILE *create_for_write(const char *path) { return std::fopen(path, "wb"); }

std::FILE *open_for_read(const char *path) { return std::fopen(path, "rb"); }

int remove_file(const char *path) { return std::remove(path) == 0 ? 0 : -1; }

int64_t file_length(std::FILE *file) {
    if (!file) return -1;
    // By seeking, not by flushing: fflush on a stream open for reading makes
    // msvcrt drop its buffered input, and _filelengthi64 alone misses bytes a
    // writing stream still buffers. A seek handles both and keeps the position.
    const __int64 position = _ftelli64(file);
    if (position < 0 || _fseeki64(file, 0, SEEK_END) != 0) return -1;
    const __int64 length = _ftelli64(file);
    if (_fseeki64(file, position, SEEK_SET) != 0) return -1;
    return length < 0 ? -1 : static_cast<int64_t>(length);
}

int is_directory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

void fit_companion_case(char *, size_t, const char *) {}  // names ignore letter case

namespace {
// The search state behind the opaque storage.
struct win32_search {
    HANDLE handle;  // nullptr when not started
};
static_assert(sizeof(win32_search) <= SEARCH_STATE_SIZE && alignof(win32_search) <= 8);
win32_search &state_of(search_state &s) { return *reinterpret_cast<win32_search *>(s.opaque); }

// Copies a match's name when it fits; false for a name that does not.
bool take_name(const WIN32_FIND_DATAA &data, char *name_out, size_t name_size) {
    const size_t n = strnlen(data.cFileName, sizeof data.cFileName);
    if (n >= sizeof data.cFileName || n + 1 > name_size) return false;
    std::memcpy(name_out, data.cFileName, n + 1);
    return true;
}

// Next match that fits the caller's buffer; names that do not fit could not
// be opened as a path of 256 bytes anyway and are passed over.
search_result next_fitting(HANDLE h, char *name_out, size_t name_size) {
    WIN32_FIND_DATAA data{};
    for (;;) {
        if (!FindNextFileA(h, &data))
            return GetLastError() == ERROR_NO_MORE_FILES ? search_result::end : search_result::error;
        if (take_name(data, name_out, name_size)) return search_result::found;
    }
}
}  // namespace

search_result search_first(search_state &state, const char *pattern, char *name_out, size_t name_size) {
    win32_search &s = state_of(state);
    s.handle = nullptr;
    if (!pattern || !name_out || name_size == 0) return search_result::error;
    WIN32_FIND_DATAA data{};
    const HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) ? search_result::end
                                                                                : search_result::error;
    }
    s.handle = h;
    if (take_name(data, name_out, name_size)) return search_result::found;
    return next_fitting(h, name_out, name_size);
}

search_result search_next(search_state &state, char *name_out, size_t name_size) {
    win32_search &s = state_of(state);
    if (!s.handle || !name_out || name_size == 0) return search_result::error;
    return next_fitting(static_cast<HANDLE>(s.handle), name_out, name_size);
}

void search_close(search_state &state) {
    win32_search &s = state_of(state);
    if (s.handle) FindClose(static_cast<HANDLE>(s.handle));
    s.handle = nullptr;
}

bool search_active(search_state &state) { return state_of(state).handle != nullptr; }

}  // namespace tvk::fs
