#include "tools/tarvik/send_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/common/names.h"
#include "tools/common/usage.h"
#include "transfer/srecord.h"

namespace tvk::tool {

namespace {

namespace fs = std::filesystem;

// The converter reads at most this many bytes per line, the line end included.
constexpr size_t SREC_LINE_MAX = tvk::SREC_LINE_MAX;

bool ends_with_nocase(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (toupper(static_cast<unsigned char>(s[s.size() - n + i])) != toupper(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

// A hex digit as the converter reads it (digits are not validated there either).
int hex_digit(char c) { return ((c > '9' ? c + 9 : c) & 0x0F); }

// Address bytes of a record type the converter takes; 0 for a header, -1 for none.
int address_bytes(char type) {
    switch (type) {
    case '0': return 0;
    case '1': case '9': return 2;
    case '2': case '8': return 3;
    case '3': case '7': return 4;
    default: return -1;
    }
}

std::string record_problem(const std::string &line) {
    if (line.empty())
        return "an empty line; the file must hold S-records only (S0, S1, S2, S3, S7, S8, S9), one per line";
    if (line[0] != 'S' || line.size() < 2) return "not an S-record (it does not start with S and a type digit)";
    const char type = line[1];
    if (type == '5' || type == '6')
        return format("an S%c record (a count of the data records), which the station's record stream has no place "
                      "for; write the file without count records (srec_cat IN -o OUT -disable=data-count)",
                      type);
    const int a = address_bytes(type);
    if (a < 0) return format("an S%c record, a type the station's record stream has no place for", type);
    if (a == 0) return {};
    if (line.size() < 4 + 2 * static_cast<size_t>(a)) return "too short for its count and address";
    if (type >= '1' && type <= '3') {
        int count = hex_digit(line[2]) * 16 + hex_digit(line[3]);
        int n = count - (a + 1);
        if (n > 0 && 4 + 2 * static_cast<size_t>(a) + 2 * static_cast<size_t>(n) > line.size())
            return "its count claims more data than the line holds";
    }
    return {};
}

bool read_all(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// NAME.MAP beside NAME.MOT; where letter case matters, also in the case of
// the .MOT's own extension (prog.mot: prog.map), as the library looks.
bool has_map(const std::string &path) {
    std::string stem = path.substr(0, path.size() - 4);
    std::error_code ec;
    if (fs::exists(stem + ".MAP", ec)) return true;
    std::string ext = path.substr(path.size() - 3), map = "MAP";
    for (size_t i = 0; i < 3; ++i)
        if (islower(static_cast<unsigned char>(ext[i]))) map[i] = static_cast<char>(tolower(map[i]));
    return fs::exists(stem + "." + map, ec);
}

}  // namespace

std::string srecord_problem(const std::string &text) {
    if (text.empty()) return "the file is empty; it must hold S-records";
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        if (end - at > SREC_LINE_MAX)
            return format("line %d: longer than %zu characters with its line end", number, SREC_LINE_MAX);
        std::string line = text.substr(at, (lf == std::string::npos ? text.size() : lf) - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::string why = record_problem(line); !why.empty()) return format("line %d: %s", number, why.c_str());
        at = end;
    }
    return {};
}

std::string send_problem(const std::string &path, const std::string &name) {
    if (path.size() > LIBRARY_PATH_MAX)
        return format("its path is %zu characters long; the library takes paths of at most %zu", path.size(),
                      LIBRARY_PATH_MAX);
    if (!is_8_3(name)) return "not an 8.3 name (up to 8 characters, a dot, up to 3); rename it";
    if (!is_plain_name(name))
        return "the name holds a space or a control character, which the file header cannot carry; rename it";
    std::string text;
    if (!read_all(path, text)) return format("cannot be read: %s", strerror(errno));
    if (is_mot_name(name)) {
        if (!has_map(path))
            return "no " + name.substr(0, name.size() - 4) +
                   ".MAP beside it: a .MOT goes with the address limit of its map file (a line such as "
                   "'R  H 00100000')";
        if (std::string why = srecord_problem(text); !why.empty()) return why;
    }
    if (ends_with_nocase(name, "CONFIG.VQX") && name.size() == 10 && text.compare(0, 10, "CONFIG.VQX") != 0)
        return "a CONFIG.VQX must start with the text CONFIG.VQX";
    return {};
}

}  // namespace tvk::tool
