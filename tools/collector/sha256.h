// SHA-256 of a file, as lower-case hex (OpenSSL's EVP digest).
#pragma once

#include <cstdint>
#include <string>

namespace tvk::collector {

// The digest and size of the file at `path`; false when it cannot be read.
bool sha256_file(const std::string &path, std::string &hex, int64_t &size);

}  // namespace tvk::collector
