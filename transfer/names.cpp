// Letter case and name rules of the file names the transfers handle.
#include "transfer/names.h"

#include <cstring>

namespace tvk {

bool equals_nocase(const char *text, size_t len, const char *word) {
    if (std::strlen(word) != len) return false;
    for (size_t i = 0; i < len; ++i)
        if (ascii_upper(text[i]) != ascii_upper(word[i])) return false;
    return true;
}

bool is_device_name(const char *name) {
    if (!name) return false;
    // The device name is the part before the first dot; Windows also ignores
    // trailing spaces there ("NUL .TXT" is NUL).
    size_t n = 0;
    while (name[n] != '\0' && name[n] != '.') ++n;
    while (n > 0 && name[n - 1] == ' ') --n;
    static constexpr const char *devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *device : devices)
        if (equals_nocase(name, n, device)) return true;
    if (n == 4 && name[3] >= '1' && name[3] <= '9')
        return equals_nocase(name, 3, "COM") || equals_nocase(name, 3, "LPT");
    return false;
}

}  // namespace tvk
