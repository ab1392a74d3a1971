// The files behind the MQTT link's secrets and certificates, checked at
// start so that a bad one stops the collector with its key named instead
// of failing later at every connection attempt.
#pragma once

#include <string>

namespace tvk::collector {

// Reads a secret (a password) from `path`: a regular file that only its
// owner may read or write, one line (a trailing newline is dropped).
// Empty with `problem` set when it cannot be used; the secret itself never
// appears in a problem.
std::string read_secret_file(const std::string &path, std::string &problem);
// Why `path` cannot be a file of trusted CA certificates (empty when it
// can): it must hold at least one PEM certificate and nothing else.
std::string ca_file_problem(const std::string &path);
// Why `path` cannot be a client certificate (PEM), and `key` its private
// key (PEM, unencrypted, readable by its owner only).
std::string cert_file_problem(const std::string &path);
std::string key_file_problem(const std::string &path);

}  // namespace tvk::collector
