// File-system operations of the transfers on Win32: file handles
// (CreateFileA, ReadFile, WriteFile, FlushFileBuffers), the receive's
// directory held open without delete sharing, the received file renamed and
// removed through its own handle (SetFileInformationByHandle),
// FindFirstFileA/FindNextFileA for the send pattern, GetFileAttributesA for
// the directory test.
#include <windows.h>

#include <cstring>

#include "platform/fs.h"

namespace tvk::fs {

namespace {

HANDLE handle_of(file f) { return reinterpret_cast<HANDLE>(f.handle); }
file file_of(HANDLE h) { return h == INVALID_HANDLE_VALUE ? NO_FILE : file{reinterpret_cast<intptr_t>(h)}; }

// The directory's path followed by `name`, in `out` (MAX_PATH bytes); false
// when it does not fit.
bool path_in(const directory &d, const char *name, char *out) {
    const size_t dir_len = strnlen(d.path, sizeof d.path);
    const size_t name_len = std::strlen(name);
    if (dir_len + name_len >= MAX_PATH) return false;
    std::memcpy(out, d.path, dir_len);
    std::memcpy(out + dir_len, name, name_len + 1);
    return true;
}

// ---- files to send -----------------------------------------------------------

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

int64_t read(file f, void *buffer, size_t n) {
    DWORD got = 0;
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!ReadFile(handle_of(f), buffer, want, &got, nullptr)) return -1;
    return static_cast<int64_t>(got);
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

// ---- the directory of a receive --------------------------------------------

result open_directory(directory &d, const char *path, size_t path_len) {
    d.handle = -1;
    d.path[0] = '\0';
    // Room for the separator behind it and the NUL.
    if (path_len == 0 || path_len + 2 > sizeof d.path) return RESULT_FAILED;
    std::memcpy(d.path, path, path_len);
    d.path[path_len] = '\0';
    // No FILE_SHARE_DELETE: while the handle is held nobody can rename,
    // move or remove the directory (each of them needs delete access to
    // it), so its path names this directory until the receive ends.
    const HANDLE h = CreateFileA(d.path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        d.path[0] = '\0';
        return RESULT_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        d.path[0] = '\0';
        return RESULT_FAILED;
    }
    if (!is_directory_separator(d.path[path_len - 1])) {
        d.path[path_len] = PATH_SEPARATOR;
        d.path[path_len + 1] = '\0';
    }
    d.handle = reinterpret_cast<intptr_t>(h);
    return RESULT_OK;
}

void close_directory(directory &d) {
    if (is_open(d)) CloseHandle(reinterpret_cast<HANDLE>(d.handle));
    d.handle = -1;
    d.path[0] = '\0';
}

entry_kind kind_of(const directory &d, const char *name) {
    char path[MAX_PATH];
    if (!path_in(d, name, path)) return entry_kind::other;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return entry_kind::missing;
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes & NOT_A_FILE) return entry_kind::other;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? entry_kind::read_only : entry_kind::regular;
}

result create_held(const directory &d, const char *name, file &out) {
    out = NO_FILE;
    char path[MAX_PATH];
    if (!path_in(d, name, path)) return RESULT_FAILED;
    // CREATE_NEW fails for every existing name, a link included. DELETE
    // access: the file is renamed and removed through this handle. No
    // FILE_SHARE_DELETE: nobody else can remove or rename it while it is
    // open, which is what marks it as a live receive's.
    const HANDLE h = CreateFileA(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) ? RESULT_EXISTS : RESULT_FAILED;
    }
    out = file_of(h);
    return RESULT_OK;
}

result write(file f, const void *data, size_t n) {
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

result sync(file f) { return FlushFileBuffers(handle_of(f)) ? RESULT_OK : RESULT_FAILED; }

result rename_held(const directory &d, file f, const char *, const char *to) {
    // The target as a full path: the directory cannot have moved (it is
    // held), and a name relative to the directory handle is not taken by
    // every implementation of the call.
    char path[MAX_PATH];
    if (!path_in(d, to, path)) return RESULT_FAILED;
    alignas(FILE_RENAME_INFO) unsigned char storage[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(WCHAR)];
    std::memset(storage, 0, sizeof storage);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(storage);
    const int wide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, info->FileName, MAX_PATH);
    if (wide <= 1) return RESULT_FAILED;
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>((wide - 1) * sizeof(WCHAR));
    return SetFileInformationByHandle(handle_of(f), FileRenameInfo, info, sizeof storage) ? RESULT_OK
                                                                                          : RESULT_FAILED;
}

result sync_directory(const directory &) { return RESULT_OK; }

result remove_held(const directory &, file f, const char *) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;  // gone when the handle is closed
    return SetFileInformationByHandle(handle_of(f), FileDispositionInfo, &info, sizeof info) ? RESULT_OK
                                                                                             : RESULT_FAILED;
}

bool remove_unheld(const directory &d, const char *name) {
    char path[MAX_PATH];
    // A live receive holds its file without delete sharing: DeleteFileA
    // fails for it (ERROR_SHARING_VIOLATION).
    return path_in(d, name, path) && DeleteFileA(path) != 0;
}

// ---- directory search ------------------------------------------------------

// The search state behind the opaque storage.
struct win32_search {
    HANDLE handle;           // nullptr when not started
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

search_result search_in(search_state &state, const directory &d, const char *mask, char *name_out,
                        size_t name_size) {
    char pattern[MAX_PATH];
    if (!is_open(d) || !mask || !path_in(d, mask, pattern)) {
        state_of(state).handle = nullptr;
        return search_result::error;
    }
    return search_first(state, pattern, name_out, name_size);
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

bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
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
    return reinterpret_cast<const win32_search *>(state.opaque)->handle != nullptr;
}

void fit_companion_case(const calls &, char *, size_t, const char *) {}  // names ignore letter case

}  // namespace tvk::fs
