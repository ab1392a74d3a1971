/*
 * Checks station IDs and file names as plain bytes, without touching the disk or the line. The ID
 * check returns its reason as text, with unprintable bytes escaped so that the message stays
 * readable; the file name checks are independent yes-or-no tests.
 */
#include "tools/common/names.h"

#include <cctype>

#include "tools/common/usage.h"

namespace tvk::tool {

namespace {

// The ID as it can be shown: bytes outside printable ASCII as \xNN.
std::string shown(const std::string &id) {
    std::string s;
    for (unsigned char c : id) s += c < 0x20 || c >= 0x7F ? format("\\x%02X", c) : std::string(1, static_cast<char>(c));
    return s;
}

}  // namespace

std::string station_id_problem(const std::string &id) {
    // The length is in bytes, so a non-ASCII UTF-8 letter counts as two or more.
    if (id.empty() || id.size() > 6) return format("'%s' is not a station ID (1 to 6 characters)", shown(id).c_str());
    constexpr const char *RULE = "a station ID here is 1 to 6 printable ASCII characters without spaces";
    for (unsigned char c : id) {
        if (c == ' ')
            return format("'%s' holds a space; %s (lists and config lines are split at spaces and commas)", id.c_str(),
                          RULE);
        if (c < 0x20 || c >= 0x7F)
            return format("'%s' holds a control or non-ASCII byte; %s", shown(id).c_str(), RULE);
    }
    return {};
}

bool is_8_3(const std::string &name) {
    // The split is at the last dot, so "A.B.C" leaves the base "A.B", which the dot test below
    // refuses.
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 && base.find('.') == std::string::npos;
}

bool is_mot_name(const std::string &name) {
    // A bare ".MOT" has nothing before the extension and is refused.
    if (name.size() <= 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char &c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return ext == ".MOT";
}

bool is_plain_name(const std::string &name) {
    // Unsigned bytes keep values from 0x80 up out of the range; an empty name passes.
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace tvk::tool
