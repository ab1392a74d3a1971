// Sizes of the transfers' fixed buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

constexpr uint32_t NAME_BUFFER_SIZE = 256;
constexpr size_t LOCAL_PATH_SIZE = 260;  // receive: directory, separator, name and NUL
// The temporary name of a file being received: ".tvk", 8 hex digits,
// ".tmp" and the NUL. Longer than any name a file header can carry (8 + 1 + 3),
// so no station's name can equal it.
constexpr size_t TEMP_NAME_SIZE = 17;
constexpr size_t SEND_PATH_MAX = 256;    // send: path buffers, NUL included
constexpr size_t NAME_FIELD_SIZE = 15;   // name field buffer: 11 characters, NUL, spare

}  // namespace tvk
