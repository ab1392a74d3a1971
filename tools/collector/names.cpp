#include "tools/collector/names.h"

#include <cctype>

#include "tools/common/names.h"
#include "tools/tarvik/send_check.h"

namespace tvk::collector {

namespace {

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string queue_name_problem(const std::string &name) {
    if (name.empty()) return "the file has no name";
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':') return "'" + name + "': a name without a path (no / \\ or :)";
    if (name.size() > 12) return "'" + name + "' is not an 8.3 name (up to 8 characters, a dot, up to 3)";
    if (name[0] == '.') return "'" + name + "' starts with a dot";
    if (!tool::is_plain_name(name))
        return "'" + name + "' holds a space or a control character, which the file header cannot carry";
    if (!tool::is_8_3(name)) return "'" + name + "' is not an 8.3 name (up to 8 characters, a dot, up to 3)";
    for (char c : name)
        if (c == '*' || c == '?' || c == '[' || c == ']')
            return "'" + name + "' holds " + std::string(1, c) + ", which a send pattern reads as a wildcard";
    return {};
}

std::string send_problem(const std::string &path, const std::string &name) {
    // When the library's own check of a file is public, it goes here.
    return tool::send_problem(path, name);
}

bool is_map_name(const std::string &name) { return name.size() > 4 && upper(name.substr(name.size() - 4)) == ".MAP"; }
bool is_mot(const std::string &name) { return tool::is_mot_name(name); }
bool is_config_name(const std::string &name) { return upper(name) == "CONFIG.VQX"; }

std::string map_name_for(const std::string &mot_name) {
    std::string stem = mot_name.substr(0, mot_name.size() - 3);
    std::string ext = mot_name.substr(mot_name.size() - 3), map = "MAP";
    for (size_t i = 0; i < 3; ++i)
        if (islower(static_cast<unsigned char>(ext[i]))) map[i] = static_cast<char>(tolower(map[i]));
    return stem + map;
}

}  // namespace tvk::collector
