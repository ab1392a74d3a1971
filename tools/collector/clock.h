// Time as the journal and the HTTP interface carry it: milliseconds since
// the Unix epoch (UTC), shown as ISO 8601 ("2024-05-01T12:03:04.123Z").
#pragma once

#include <cstdint>
#include <string>

namespace tvk::collector {

int64_t now_ms();          // wall clock
int64_t monotonic_ms();    // for durations and deadlines
std::string iso8601(int64_t ms);
// "20240501T120304Z": a time that sorts in file names.
std::string file_stamp(int64_t ms);
// An ISO 8601 time (as iso8601 writes it, or without milliseconds / zone
// "Z") or a plain number of milliseconds; false when it is neither.
bool parse_time(const std::string &text, int64_t &ms);

}  // namespace tvk::collector
