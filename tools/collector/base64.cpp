/*
 * Converts both ways between raw bytes and padded Base64 with OpenSSL's block functions. Each
 * direction sizes its output first, lets OpenSSL fill it, then trims it to the real length;
 * decoding checks the text itself beforehand.
 */
#include "tools/collector/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace tvk::collector {

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int: encode in slices that fit one.
    constexpr size_t SLICE = 3 * (1u << 28);
    size_t in = 0, at = 0;
    while (in < bytes.size()) {
        // SLICE is a multiple of 3, so only the last slice can end in padding and the pieces join
        // into one valid text.
        const size_t n = std::min(SLICE, bytes.size() - in);
        at += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[at]),
                                                  reinterpret_cast<const unsigned char *>(bytes.data() + in),
                                                  static_cast<int>(n)));
        in += n;
    }
    out.resize(at);
    return out;
}

bool base64_decode(std::string_view text, std::string &bytes) {
    bytes.clear();
    if (text.size() % 4 != 0 || text.size() > (1u << 30)) return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Only as the last one or two characters.
            if (i + 2 < text.size()) return false;
            ++pad;
        } else if (pad || !(isalnum(c) || c == '+' || c == '/')) {
            return false;
        }
    }
    if (text.empty()) return true;
    bytes.resize(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&bytes[0]),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // OpenSSL counts the padding as zero bytes: "TQ==" decodes to n = 3 with pad = 2, which leaves
    // the single byte "M".
    bytes.resize(static_cast<size_t>(n) - pad);
    return true;
}

}  // namespace tvk::collector
