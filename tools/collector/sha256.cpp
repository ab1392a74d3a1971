/*
 * Computes SHA-256 digests of memory or of a file and spells them as hex through one shared
 * helper. A file is fed to the digest in pieces of up to 64 KiB, so its length does not decide the
 * memory used, and the size reported is the count of bytes read for the digest.
 */
#include "tools/collector/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

namespace tvk::collector {

namespace {

std::string hex_of(const unsigned char *digest, unsigned int len) {
    return to_hex(std::string_view(reinterpret_cast<const char *>(digest), len));
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        // High half first: 0xAF gives "af".
        hex += HEX[c >> 4];
        hex += HEX[c & 15];
    }
    return hex;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return hex_of(digest, len);
}

bool sha256_file(const std::string &path, std::string &hex, int64_t &size) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    size = 0;
    unsigned char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) ok = false;
        if (n <= 0) break;
        size += n;
        ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Testing ok first keeps a null context away from the final call; hex is written only on
    // success, while size may already have changed.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
    hex = hex_of(digest, len);
    return true;
}

}  // namespace tvk::collector
