// Send-file preparation: the mode of a file, its name field and display
// name, the configuration file's check, and opening it for the block reader.
#include "transfer/prepare.h"

#include <cstring>

#include "control/control.h"
#include "platform/fs.h"
#include "transfer/names.h"

namespace tvk {

std::FILE *open_config_file(const char *path) {
    static constexpr char MAGIC[] = "CONFIG.VQX";
    std::FILE *file = fs::open_for_read(path);
    if (!file) {
        set_error(ERR_FOPEN);
        return nullptr;
    }
    char head[256];
    const size_t n = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file) || n < sizeof MAGIC - 1 || std::memcmp(head, MAGIC, sizeof MAGIC - 1) != 0 ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::FILE *prepare_send_file(const char *path, int *mode_out, char *name_field_out) {
    std::memset(name_field_out, 0, NAME_FIELD_SIZE);
    *mode_out = MODE_BINARY;
    name_buffer[0] = '\0';
    start_block_reader(nullptr);

    path_parts p{};
    if (!path || !split_path(path, p)) {
        set_error(ERR_FOPEN);  // a path that does not fit cannot be opened
        return nullptr;
    }
    const char *base = path + p.dir_len;
    const char *ext = base + p.base_len;

    int mode = MODE_BINARY;
    if (equals_nocase(ext, p.ext_len, ".MOT"))
        mode = MODE_SREC;
    else if (equals_nocase(base, p.base_len, "CONFIG") && equals_nocase(ext, p.ext_len, ".VQX"))
        mode = MODE_TEXT;
    *mode_out = mode;

    // Display name: base name and extension (fits: the whole path did).
    std::memcpy(name_buffer, base, p.base_len + p.ext_len);
    name_buffer[p.base_len + p.ext_len] = '\0';

    // Only 8.3 names fit the header's name field.
    if (p.base_len > 8 || p.ext_len > 4) {
        set_error(ERR_FOPEN);
        return nullptr;
    }
    std::memset(name_field_out, ' ', 8);
    std::memcpy(name_field_out, base, p.base_len);
    if (p.ext_len > 1)
        std::memcpy(name_field_out + 8, ext + 1, p.ext_len - 1);
    else
        std::memset(name_field_out + 8, ' ', 3);

    std::FILE *file = nullptr;
    switch (mode) {
    case MODE_SREC: {
        file = fs::open_for_read(path);
        if (!file) set_error(ERR_FOPEN);
        char map_path[SEND_PATH_MAX];
        build_map_path(path, p, map_path);
        if (scan_map_file(map_path) != 0) {
            if (file) std::fclose(file);
            file = nullptr;
            set_error(ERR_FOPEN);
        }
        break;
    }
    case MODE_TEXT:
        file = open_config_file(path);
        if (!file) set_error(ERR_FOPEN);
        break;
    default:
        file = fs::open_for_read(path);
        if (!file) set_error(ERR_FOPEN);
        break;
    }
    start_block_reader(file);
    return file;
}

}  // namespace tvk
