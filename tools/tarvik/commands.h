// The commands of tarvik, each over the exported C API on an open port.
#pragma once

#include <string>
#include <vector>

#include "tools/tarvik/options.h"
#include "tools/tarvik/report.h"

namespace tvk::tool {

report run_poll(const options &o, bool info);
report run_recv(const options &o);
report run_send(const options &o);
report run_disconnect(const options &o);

// Polls every station of `ids` once; fills the records of those that answered.
int32_t poll_stations(const std::vector<std::string> &ids, std::vector<station_record> &answered);

// The six ID bytes of a record, NUL-filled.
void id_to_raw(const std::string &id, uint8_t *raw);
// The name the library last reported (tvk_getcomfname).
std::string current_file_name();

}  // namespace tvk::tool
