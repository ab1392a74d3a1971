/*
 * Judges whether a name may be queued and whether a file may be sent, and derives the .MAP name
 * belonging to a .MOT. queue_name_problem() looks at the name alone and returns the first
 * objection it meets, while send_problem() has the file itself checked by path. In both, an empty
 * string means acceptance. Nothing is kept between calls.
 */
#include "tools/collector/names.h"

#include <cctype>

#include "tools/common/names.h"
#include "tools/tarvik/send_check.h"
#include "transfer/send_checks.h"
#include "transfer/send_path.h"

namespace tvk::collector {

namespace {

std::string upper(std::string s) {
    // toupper() is undefined for negative values, which a plain char above 127 may hold, hence the
    // cast.
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string queue_name_problem(const std::string &name) {
    if (name.empty()) return "the file has no name";
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':') return "'" + name + "': a name without a path (no / \\ or :)";
    // Dot names belong to the collector's own working entries, such as the .upload- ones that a
    // start removes.
    if (name[0] == '.') return "'" + name + "' starts with a dot";
    const std::string not_8_3 = "'" + name + "' is not an 8.3 name (up to 8 characters, a dot, up to 3)";
    // The library's rule for the file header's name field.
    tvk::path_parts p{};
    if (!tvk::split_path(name.c_str(), p)) return not_8_3;
    switch (tvk::check_header_name(name.c_str(), p)) {
    case tvk::header_name_check::not_8_3: return not_8_3;
    case tvk::header_name_check::holds_space:
        return "'" + name + "' holds a space, which the file header cannot carry (the station would take the name "
                            "only up to it)";
    case tvk::header_name_check::fits: break;
    }
    // The library would take a second dot as part of the base name; a
    // station's 8.3 name has one.
    if (name.find('.') != name.rfind('.')) return not_8_3;
    if (!tool::is_plain_name(name))
        return "'" + name + "' holds a control character or a byte outside ASCII, which a station's name cannot hold";
    for (char c : name)
        if (c == '*' || c == '?' || c == '[' || c == ']')
            return "'" + name + "' holds " + std::string(1, c) + ", which a send pattern reads as a wildcard";
    return {};
}

std::string send_problem(const std::string &path) { return tool::check_file_to_send(path).problem; }

// More than the four characters of the extension are needed: "a.map" passes, ".map" alone does
// not.
bool is_map_name(const std::string &name) { return name.size() > 4 && upper(name.substr(name.size() - 4)) == ".MAP"; }
bool is_mot(const std::string &name) { return tool::is_mot_name(name); }
bool is_config_name(const std::string &name) { return upper(name) == "CONFIG.VQX"; }

// Takes the last three characters as the extension without checking them, so the caller must pass
// a name that ends in .MOT in some letter case.
std::string map_name_for(const std::string &mot_name) {
    std::string stem = mot_name.substr(0, mot_name.size() - 3);
    std::string ext = mot_name.substr(mot_name.size() - 3), map = "MAP";
    // Case is carried over letter by letter: prog.Mot gives prog.Map.
    for (size_t i = 0; i < 3; ++i)
        if (islower(static_cast<unsigned char>(ext[i]))) map[i] = static_cast<char>(tolower(map[i]));
    return stem + map;
}

}  // namespace tvk::collector
