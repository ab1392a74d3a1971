// JSON of both tools: nlohmann/json, keys in the order they are added.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tvk::tool {

using json = nlohmann::ordered_json;

// One compact line; bytes that are not UTF-8 (names from a station) become U+FFFD.
inline std::string json_line(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace tvk::tool
