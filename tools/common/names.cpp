#include "tools/common/names.h"

#include "tools/common/usage.h"

namespace tvk::tool {

std::string station_id_problem(const std::string &id) {
    if (id.empty() || id.size() > 6) return format("'%s' is not a station ID (1 to 6 characters)", id.c_str());
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F) return format("'%s' holds a character that is not printable ASCII", id.c_str());
    return {};
}

bool is_8_3(const std::string &name) {
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 && base.find('.') == std::string::npos;
}

bool is_plain_name(const std::string &name) {
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace tvk::tool
