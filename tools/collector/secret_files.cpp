/*
 * Reads the password file and checks certificate and key files, putting what is wrong into words.
 * Files that hold a secret pass through open_private(), which insists on a regular file closed to
 * group and others; certificates are public and skip that. OpenSSL parses the PEM data, and its
 * error queue is emptied after a failure so that the next check does not report an old cause. An
 * empty problem text means success throughout.
 */
#include "tools/collector/secret_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tvk::collector {

namespace {

constexpr size_t MAX_SECRET = 65535;  // what MQTT's password field holds

std::string mode_text(mode_t m) {
    char buf[8];
    // The mask drops the file type bits: 0100644 is shown as 0644.
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// Opens a file that only its owner may read or write; -1 with `problem`.
int open_private(const std::string &path, std::string &problem) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot read " + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st {};
    // fstat() asks about the open descriptor, so type and mode belong to the very file that fd
    // refers to, even if the path is renamed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = path + " is not a regular file";
        close(fd);
        return -1;
    }
    // 077 covers every permission of group and others: 0640 & 077 leaves 040 and is refused, while
    // 0600 and 0400 pass.
    if (st.st_mode & 077) {
        problem = path + " may be read or written by others than its owner (mode " + mode_text(st.st_mode) +
                  "); a secret must not be: chmod 600 " + path;
        close(fd);
        return -1;
    }
    return fd;
}

struct bio_closer {
    void operator()(BIO *b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_closer>;

std::string openssl_reason() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return "no PEM data found";
    const char *r = ERR_reason_error_string(e);
    return r ? r : "not PEM";
}

// How many PEM certificates `path` holds; -1 with `problem` when it cannot
// be read or holds something else.
int count_certificates(const std::string &path, std::string &problem) {
    bio_ptr in(BIO_new_file(path.c_str(), "r"));
    if (!in) {
        problem = "cannot read " + path + ": " + strerror(errno);
        ERR_clear_error();
        return -1;
    }
    int n = 0;
    while (X509 *cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++n;
    }
    // The loop ends at the end of the data (PEM_R_NO_START_LINE) or at a
    // block that is not a certificate.
    const unsigned long e = ERR_peek_last_error();
    // Running out of start lines is the normal end once a certificate was read; with n at 0 the
    // same reason means none was found. A damaged block after a good certificate gives another
    // reason and fails the whole file.
    if (n > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return n;
    }
    problem = path + " holds no PEM certificate (" + openssl_reason() + ")";
    return -1;
}

}  // namespace

// `problem` must be empty on entry, since text already in it makes the result empty at the end.
std::string read_secret_file(const std::string &path, std::string &problem) {
    const int fd = open_private(path, problem);
    if (fd < 0) return {};
    std::string secret;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        secret.append(buf, static_cast<size_t>(n));
        // The 2 spare bytes leave room for a closing \r\n after a password of the full length;
        // reading on beyond that could not change the verdict.
        if (secret.size() > MAX_SECRET + 2) break;
    }
    close(fd);
    // Takes off one line ending at most: "pw\r\n" becomes "pw", while "pw\n\n" keeps a \n and is
    // refused below.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) problem = path + " is empty";
    else if (secret.size() > MAX_SECRET) problem = path + " holds more than " + std::to_string(MAX_SECRET) + " bytes";
    else if (secret.find('\n') != std::string::npos || secret.find('\0') != std::string::npos)
        problem = path + " must hold one line (the password alone)";
    if (!problem.empty()) return {};
    return secret;
}

std::string ca_file_problem(const std::string &path) {
    std::string problem;
    // The count is dropped; only the problem text matters here.
    count_certificates(path, problem);
    return problem;
}

// A file with a whole chain passes too, as more than one certificate is accepted.
std::string cert_file_problem(const std::string &path) { return ca_file_problem(path); }

std::string key_file_problem(const std::string &path) {
    std::string problem;
    const int fd = open_private(path, problem);
    if (fd < 0) return problem;
    // Opened only for the checks on type and mode; OpenSSL reads through its own handle.
    close(fd);
    bio_ptr in(BIO_new_file(path.c_str(), "r"));
    if (!in) return "cannot read " + path + ": " + strerror(errno);
    // No pass phrase is ever asked for: an encrypted key is refused.
    auto no_phrase = [](char *, int, int, void *) { return 0; };
    // With a null callback OpenSSL would prompt for the pass phrase on the terminal and hold up
    // the start; a length of 0 makes decryption fail instead.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in.get(), nullptr, no_phrase, nullptr);
    if (!key) return path + " holds no unencrypted PEM private key (" + openssl_reason() + ")";
    EVP_PKEY_free(key);
    return {};
}

}  // namespace tvk::collector
