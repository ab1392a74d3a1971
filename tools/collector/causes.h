// The library's error word in words, and as the cause labels of /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvk::collector {

enum class exchange_kind { poll, receive, send, disconnect };

// One phrase per bit set, worded for the kind of exchange.
std::vector<std::string> causes_of(uint32_t error_word, exchange_kind kind);
std::string causes_text(uint32_t error_word, exchange_kind kind);  // joined with "; "
// Metric labels: no_response, line_gone, protocol, station_eot, file_open,
// file_read, write, station_abort; "other" when no bit is set.
std::vector<std::string> cause_labels(uint32_t error_word, exchange_kind kind);

}  // namespace tvk::collector
