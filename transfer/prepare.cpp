// Send-file preparation: the mode of a file, its name field and display
// name, the configuration file's check, and opening it for the block reader.
#include "transfer/prepare.h"

#include <cstring>

#include "control/control.h"
#include "line.h"
#include "platform/fs.h"

namespace tvk {

bool open_config_file(line &ln, file_reader &file, const char *path) {
    if (reader_open(file, *ln.transfer.fs, path) != RESULT_OK) {
        set_error(ln, ERR_FOPEN);
        return false;
    }
    const int64_t n = reader_peek(file, CONFIG_MAGIC_LENGTH);
    if (n < 0 || !config_head_ok(file.buffer + file.pos, static_cast<size_t>(n))) {
        reader_close(file);
        return false;
    }
    return true;  // nothing taken yet: the file is sent from its first byte
}

file_reader *prepare_send_file(line &ln, const char *path, int *mode_out, char *name_field_out) {
    std::memset(name_field_out, 0, NAME_FIELD_SIZE);
    *mode_out = MODE_BINARY;
    char *name_buffer = ln.transfer.name_buffer;
    name_buffer[0] = '\0';
    block_reader &reader = ln.transfer.reader;
    reader_close(reader.file);
    reader.block_end = 0;

    path_parts p{};
    if (!path || !split_path(path, p)) {
        set_error(ln, ERR_FOPEN);  // a path that does not fit cannot be opened
        return nullptr;
    }
    const char *base = path + p.dir_len;
    const char *ext = base + p.base_len;

    const int mode = send_mode_of(path, p);
    *mode_out = mode;

    // Display name: base name and extension (fits: the whole path did).
    std::memcpy(name_buffer, base, p.base_len + p.ext_len);
    name_buffer[p.base_len + p.ext_len] = '\0';

    if (check_header_name(path, p) != header_name_check::fits) {
        set_error(ln, ERR_FOPEN);
        return nullptr;
    }
    std::memset(name_field_out, ' ', 8);
    std::memcpy(name_field_out, base, p.base_len);
    if (p.ext_len > 1)
        std::memcpy(name_field_out + 8, ext + 1, p.ext_len - 1);
    else
        std::memset(name_field_out + 8, ' ', 3);

    bool opened = false;
    switch (mode) {
    case MODE_SREC: {
        opened = reader_open(reader.file, *ln.transfer.fs, path) == RESULT_OK;
        if (!opened) set_error(ln, ERR_FOPEN);
        char map_path[SEND_PATH_MAX];
        companion_map_path(*ln.transfer.fs, path, p, map_path);
        if (scan_map_file(ln, map_path) != RESULT_OK) {
            reader_close(reader.file);
            opened = false;
            set_error(ln, ERR_FOPEN);
        }
        break;
    }
    case MODE_TEXT:
        opened = open_config_file(ln, reader.file, path);
        if (!opened) set_error(ln, ERR_FOPEN);
        break;
    default:
        opened = reader_open(reader.file, *ln.transfer.fs, path) == RESULT_OK;
        if (!opened) set_error(ln, ERR_FOPEN);
        break;
    }
    return opened ? &reader.file : nullptr;
}

}  // namespace tvk
