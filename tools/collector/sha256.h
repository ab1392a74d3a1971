// SHA-256 of a file, as lower-case hex (OpenSSL's EVP digest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvk::collector {

// The digest and size of the file at `path`; false when it cannot be read.
bool sha256_file(const std::string &path, std::string &hex, int64_t &size);
// The digest of bytes in memory.
std::string sha256_hex(std::string_view data);
// Bytes as lower-case hex.
std::string to_hex(std::string_view bytes);

}  // namespace tvk::collector
