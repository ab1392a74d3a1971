// File-system calls of the transfers on Win32: file handles (CreateFileA,
// ReadFile, WriteFile, MoveFileExA), FindFirstFileA/FindNextFileA for the
// send pattern, GetFileAttributesA for the directory test.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

namespace {
HANDLE handle_of(file f) { return reinterpret_cast<HANDLE>(f.handle); }
file file_of(HANDLE h) { return h == INVALID_HANDLE_VALUE ? NO_FILE : file{reinterpret_cast<intptr_t>(h)}; }
}  // namespace

file open_for_read(const char *path) {
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return NO_FILE;
    // Only a file on disk: no pipe, console or device.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return NO_FILE;
    }
    return file_of(h);
}

result create_new(const char *path, file &out) {
    out = NO_FILE;
    // CREATE_NEW fails for every existing name, a link included.
    const HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) ? RESULT_EXISTS : RESULT_FAILED;
    }
    out = file_of(h);
    return RESULT_OK;
}

int64_t read(file f, void *buffer, size_t n) {
    DWORD got = 0;
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!ReadFile(handle_of(f), buffer, want, &got, nullptr)) return -1;
    return static_cast<int64_t>(got);
}

result write_all(file f, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD put = 0;
        const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        if (!WriteFile(handle_of(f), p, want, &put, nullptr) || put == 0) return RESULT_FAILED;
        p += put;
        n -= put;
    }
    return RESULT_OK;
}

int64_t length(file f) {
    LARGE_INTEGER size;
    if (!is_open(f) || !GetFileSizeEx(handle_of(f), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

result close(file f) {
    if (!is_open(f)) return RESULT_FAILED;
    return CloseHandle(handle_of(f)) ? RESULT_OK : RESULT_FAILED;
}

result remove_file(const char *path) { return DeleteFileA(path) ? RESULT_OK : RESULT_FAILED; }

result rename_replace(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? RESULT_OK : RESULT_FAILED;
}

entry_kind kind_of(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return entry_kind::missing;
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes & NOT_A_FILE) return entry_kind::other;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? entry_kind::read_only : entry_kind::regular;
}

bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void fit_companion_case(char *, size_t, const char *) {}  // names ignore letter case

namespace {
// The search state behind the opaque storage.
struct win32_search {
    HANDLE handle;  // nullptr when not started
    char pattern[MAX_PATH];  // for a search started again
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
    s.pattern[0] = '\0';
    if (!pattern || !name_out || name_size == 0) return search_result::error;
    const size_t len = strnlen(pattern, sizeof s.pattern);
    if (len >= sizeof s.pattern) return search_result::error;
    std::memcpy(s.pattern, pattern, len + 1);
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

search_result search_rewind(search_state &state, char *name_out, size_t name_size) {
    win32_search &s = state_of(state);
    if (!s.handle) return search_result::error;
    FindClose(s.handle);
    s.handle = nullptr;
    char pattern[MAX_PATH];
    std::memcpy(pattern, s.pattern, sizeof pattern);
    return search_first(state, pattern, name_out, name_size);
}

void search_close(search_state &state) {
    win32_search &s = state_of(state);
    if (s.handle) FindClose(static_cast<HANDLE>(s.handle));
    s.handle = nullptr;
}

bool search_active(search_state &state) { return state_of(state).handle != nullptr; }

}  // namespace tvk::fs
