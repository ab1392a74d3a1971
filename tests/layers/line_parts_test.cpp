// Who reads and writes which part of a line, read from the library's sources.
//
// - The link's fields are written only in link/: they are private to
//   link_part (access control), and outside link/ no file names the way to
//   them (link_core, link_fields) or casts the constness off what the link
//   lets others read.
// - A file reaches only the parts of the line of its own layer and the
//   layers below (`ln.transfer` in port/ is a finding), station/ and
//   transfer/ not each other's.
// - Nothing below the api layer reaches the default line: every function
//   works on the line it is given.
// - The send walk and the send checks, which the host tool links on their
//   own, take no line and include none of its parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *const library_folders[] = {"api", "station", "transfer", "link", "control", "port", "platform"};

// Rank of a layer, and of the line's part it owns.
const std::map<std::string, int> folder_rank = {{"api", 5},     {"", 5},        {"station", 4},  {"transfer", 4},
                                                {"link", 3},    {"control", 2}, {"port", 1},     {"platform", 0}};
const std::map<std::string, std::string> part_owner = {{"clock", "platform"}, {"port", "port"},
                                                       {"control", "control"}, {"link", "link"},
                                                       {"station", "station"}, {"transfer", "transfer"}};

std::string folder_of(const std::string &path) {
    const auto slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A file of folder `from` may reach the part owned by folder `owner`.
bool part_allowed(const std::string &from, const std::string &owner) {
    if (from == owner) return true;
    return folder_rank.at(owner) < folder_rank.at(from);
}

struct findings {
    std::vector<std::string> link_writers;  // outside link/: a way to write the link's fields
    std::vector<std::string> parts;         // a part of the line above or beside the file's layer
    std::vector<std::string> default_line;  // below the api layer: the default line
};

// One source text of folder `from`, named `name` in the findings.
void scan(const std::string &name, const std::string &from, std::istream &in, findings &f) {
    static const std::regex link_way(R"(\b(link_core|link_fields)\b)");
    static const std::regex cast_off(R"(const_cast\s*<[^>]*>\s*\(\s*[^)]*\b(link|rx_frame|tx_buffers)\b)");
    static const std::regex part_use(R"(\b(?:ln|core|host)\s*(?:\.|->)\s*(clock|port|control|link|station|transfer)\b)");
    static const std::regex default_use(R"(\bdefault_line\s*\()");
    const bool in_link = from == "link";
    const bool top = from == "api" || from.empty();
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::string code = text.substr(0, text.find("//"));  // comments may speak of anything
        const std::string where = name + ":" + std::to_string(number) + ": " + text;
        if (!in_link && (std::regex_search(code, link_way) || std::regex_search(code, cast_off)))
            f.link_writers.push_back(where);
        for (std::sregex_iterator it(code.begin(), code.end(), part_use), end; it != end; ++it)
            if (!part_allowed(from, part_owner.at((*it)[1]))) f.parts.push_back(where);
        if (!top && std::regex_search(code, default_use)) f.default_line.push_back(where);
    }
}

findings scan_tree(const fs::path &root) {
    findings f;
    auto scan_file = [&](const fs::path &file) {
        const std::string rel = fs::relative(file, root).generic_string();
        std::ifstream in(file);
        scan(rel, folder_of(rel), in, f);
    };
    for (const char *folder : library_folders)
        for (const auto &e : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) scan_file(e.path());
        }
    for (const auto &e : fs::directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() == ".cpp") scan_file(e.path());
    return f;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += "  " + x + "\n";
    return s;
}

TEST(line_parts, no_file_outside_link_writes_a_field_of_the_link) {
    const findings f = scan_tree(TVK_SOURCE_DIR);
    EXPECT_TRUE(f.link_writers.empty()) << "the link's fields reached outside link/:\n" << joined(f.link_writers);
}

TEST(line_parts, each_layer_reaches_only_its_own_parts_of_the_line_and_those_below) {
    const findings f = scan_tree(TVK_SOURCE_DIR);
    EXPECT_TRUE(f.parts.empty()) << "parts of the line above or beside the file's layer:\n" << joined(f.parts);
}

TEST(line_parts, nothing_below_the_api_layer_reaches_the_default_line) {
    const findings f = scan_tree(TVK_SOURCE_DIR);
    EXPECT_TRUE(f.default_line.empty()) << "the default line below the api layer:\n" << joined(f.default_line);
}

// The files of the object library the host tool links besides the library
// (tarvik_send_walk in CMakeLists.txt): the tool runs them on names and
// bytes of its own, so they are pure functions of what they are given.
const char *const tool_shared_stems[] = {"transfer/send_checks", "transfer/send_walk", "transfer/send_path",
                                         "transfer/names"};

// Lines of a source text that take a line or include it or one of its parts.
std::vector<std::string> line_reaches(const std::string &name, std::istream &in) {
    static const std::regex reach(R"re(\bline\s*&|#\s*include\s*"(line\.h|[a-z_/]*_part\.h)")re");
    std::vector<std::string> found;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number)
        if (std::regex_search(text.substr(0, text.find("//")), reach))
            found.push_back(name + ":" + std::to_string(number) + ": " + text);
    return found;
}

TEST(line_parts, the_send_checks_and_walk_the_host_tool_links_take_no_line) {
    std::vector<std::string> found;
    for (const char *stem : tool_shared_stems)
        for (const char *ext : {".h", ".cpp"}) {
            const fs::path file = fs::path(TVK_SOURCE_DIR) / (std::string(stem) + ext);
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            std::ifstream in(file);
            for (auto &f : line_reaches(std::string(stem) + ext, in)) found.push_back(f);
        }
    EXPECT_TRUE(found.empty()) << "a line in the files the host tool links:\n" << joined(found);
}

// The scan finds what it looks for, so that the checks above can fail.
TEST(line_parts, the_scan_finds_every_way_round_the_rules) {
    struct scan_case {
        const char *from, *text;
        size_t link_writers, parts, default_line;
    };
    const scan_case cases[] = {
        {"transfer", "    link_core::of(ln).link_state = ST_IDLE;\n", 1, 0, 0},
        {"station", "    link_fields &lk = ...;\n", 1, 0, 0},
        {"transfer", "    const_cast<rx_message &>(ln.link.rx_frame()).length = 0;\n", 1, 0, 0},
        {"link", "    link_fields &lk = link_core::of(ln);\n", 0, 0, 0},
        {"transfer", "    // link_core is the link's own\n", 0, 0, 0},
        {"port", "    ln.transfer.map_limit = 0;\n", 0, 1, 0},
        {"station", "    ln.transfer.snd_desc.marker\n", 0, 1, 0},
        {"transfer", "    if (ln.station.count)\n", 0, 1, 0},
        {"control", "    handle->core.link.run_status()\n", 0, 1, 0},
        {"link", "    ln.port.record.retry_limit; ln.control.error_word; ln.clock.now();\n", 0, 0, 0},
        {"api", "    ln.transfer.rcv_desc; ln.station.count;\n", 0, 0, 0},
        {"port", "    line &d = default_line();\n", 0, 0, 1},
        {"api", "    tvk::api::close(tvk::default_line());\n", 0, 0, 0},
    };
    struct reach_case {
        const char *text;
        size_t found;
    };
    const reach_case reach_cases[] = {
        {"result scan_map_file(line &ln, const char *map_path);\n", 1},
        {"#include \"line.h\"\n", 1},
        {"#include \"transfer/transfer_part.h\"\n", 1},
        {"srecord_line check_srecord_line(const char *line);\nconst srecord_line &l\n", 0},
        {"// what a line & its parts hold\n#include \"transfer/send_path.h\"\n", 0},
    };
    for (const reach_case &c : reach_cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(line_reaches("case", in).size(), c.found) << c.text;
    }
    for (const scan_case &c : cases) {
        findings f;
        std::istringstream in(c.text);
        scan("case", c.from, in, f);
        EXPECT_EQ(f.link_writers.size(), c.link_writers) << c.from << ": " << c.text;
        EXPECT_EQ(f.parts.size(), c.parts) << c.from << ": " << c.text;
        EXPECT_EQ(f.default_line.size(), c.default_line) << c.from << ": " << c.text;
    }
}

}  // namespace
