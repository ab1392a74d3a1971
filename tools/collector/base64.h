// Base64 (RFC 4648, with padding) through OpenSSL, for file contents in
// MQTT payloads.
#pragma once

#include <string>
#include <string_view>

namespace tvk::collector {

std::string base64_encode(std::string_view bytes);
// False when `text` is not strict base64 (only the alphabet, '=' padding
// at the end, a length that is a multiple of 4).
bool base64_decode(std::string_view text, std::string &bytes);

}  // namespace tvk::collector
