// The library's layers, read from its sources: every #include "..." of a
// library file must point at its own folder, at a layer below it, at the
// exported headers or at line.h; and only platform/ may ask which platform it
// is built for. line.h, the one object of a line, assembles the layers' part
// headers, which hold records only: line.h includes nothing but part headers
// (and the clock), and a part header nothing of another layer but its part
// headers and the platform. The link's own way to its fields
// (link/link_core.h) is included only in link/.
//
//   api/, load.cpp        the exports and the load step
//   station/  transfer/   the two users of the link; neither includes the other
//   link/                 frames, the state machine, the run loop
//   control/              error word, stop request, progress
//   port/                 the portable port core
//   platform/             everything that sees the OS
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct layer {
    const char *folder;  // "" for the files at the top of the tree (load.cpp)
    int rank;
};
constexpr layer layers[] = {
    {"api", 5}, {"", 5},       {"station", 4}, {"transfer", 4}, {"link", 3},
    {"control", 2}, {"port", 1}, {"platform", 0},
};

std::optional<int> rank_of(const std::string &folder) {
    for (const layer &l : layers)
        if (folder == l.folder) return l.rank;
    return std::nullopt;
}

// Whether a file in folder `from` may include a header of folder `to`
// ("" for a header at the top of the tree).
bool include_allowed(const std::string &from, const std::string &to, const std::string &header) {
    // The exported headers, plain C, below everything; the line, records only.
    if (header == "tarvik32.h" || header == "tarvik32_line.h" || header == "line.h") return true;
    if (header == "link/link_core.h") return from == "link";  // the link's fields: the link's own
    if (from == to) return true;
    const auto a = rank_of(from), b = rank_of(to);
    if (!a || !b) return false;  // tests/, emulator/, tools/: never part of the library
    return *b < *a;              // same rank (station and transfer) is not "below"
}

std::string folder_of(const std::string &path) {
    const auto slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A layer's part of the line: a header of records only.
bool is_part_header(const std::string &path) { return ends_with(path, "_part.h"); }

// What the record headers may include: line.h only part headers and the
// clock; a part header, besides its own folder, only part headers, the
// platform and the exported headers. Never line.h itself (a cycle).
bool record_include_allowed(const std::string &file, const std::string &header) {
    if (file == "line.h") return is_part_header(header) || header == "platform/clock.h";
    if (!is_part_header(file)) return true;
    if (header == "line.h") return false;
    if (header == "tarvik32.h" || header == "tarvik32_line.h" || is_part_header(header)) return true;
    const std::string to = folder_of(header);
    return to == "platform" || to == folder_of(file);
}

// The quoted includes of one source text, and the lines that test the platform.
struct scanned {
    std::vector<std::string> includes;
    std::vector<std::string> platform_tests;
};
scanned scan(std::istream &in) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    static const std::regex platform_test(
        R"re(^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__APPLE__|__unix__|_POSIX_VERSION)\b)re");
    scanned out;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, include_line)) out.includes.push_back(m[1]);
        if (std::regex_search(line, platform_test)) out.platform_tests.push_back(line);
    }
    return out;
}

struct finding {
    std::vector<std::string> bad_includes;
    std::vector<std::string> platform_tests;
};
finding check_tree(const fs::path &root) {
    finding f;
    auto check_file = [&](const fs::path &file) {
        const std::string rel = fs::relative(file, root).generic_string();
        const std::string from = folder_of(rel);
        std::ifstream in(file);
        const scanned s = scan(in);
        for (const std::string &inc : s.includes)
            if (!include_allowed(from, folder_of(inc), inc) || !record_include_allowed(rel, inc))
                f.bad_includes.push_back(rel + " -> " + inc);
        // The exported headers pick their calling convention by platform.
        const bool exported = rel == "tarvik32.h" || rel == "tarvik32_line.h";
        if (from != "platform" && !exported)
            for (const std::string &t : s.platform_tests) f.platform_tests.push_back(rel + ": " + t);
    };
    for (const layer &l : layers) {
        if (*l.folder == '\0') continue;
        for (const auto &e : fs::recursive_directory_iterator(root / l.folder)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) check_file(e.path());
        }
    }
    for (const auto &e : fs::directory_iterator(root))
        if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".h")) check_file(e.path());
    return f;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += "  " + x + "\n";
    return s;
}

TEST(include_layers, the_library_sources_include_only_downwards) {
    const finding f = check_tree(TVK_SOURCE_DIR);
    EXPECT_TRUE(f.bad_includes.empty()) << "includes that point up or sideways:\n" << joined(f.bad_includes);
}

TEST(include_layers, only_the_platform_layer_tests_the_platform) {
    const finding f = check_tree(TVK_SOURCE_DIR);
    EXPECT_TRUE(f.platform_tests.empty()) << "platform conditionals outside platform/:\n"
                                          << joined(f.platform_tests);
}

TEST(include_layers, the_rule_refuses_every_upward_and_sideways_include) {
    struct rule_case {
        const char *from, *header;
        bool allowed;
    };
    const rule_case cases[] = {
        {"port", "control/control.h", false},     {"platform", "port/port.h", false},
        {"control", "link/link.h", false},        {"link", "transfer/records.h", false},
        {"station", "transfer/send.h", false},    {"transfer", "station/station.h", false},
        {"station", "api/call.h", false},         {"", "api/call.h", false},
        {"api", "tests/support/virtual_line.h", false}, {"port", "emulator/wire.h", false},
        {"api", "platform/posix.h", true},        {"station", "link/link.h", true},
        {"transfer", "link/link.h", true},        {"link", "control/control.h", true},
        {"port", "platform/port_backend.h", true}, {"platform", "platform/fs.h", true},
        {"platform", "tarvik32.h", true},         {"", "station/station.h", true},
        {"port", "line.h", true},                 {"platform", "tarvik32_line.h", true},
        {"link", "link/link_core.h", true},       {"transfer", "link/link_core.h", false},
        {"station", "link/link_core.h", false},   {"api", "link/link_core.h", false},
    };
    for (const rule_case &c : cases)
        EXPECT_EQ(include_allowed(c.from, folder_of(c.header), c.header), c.allowed)
            << c.from << " -> " << c.header;
}

TEST(include_layers, the_line_and_its_parts_hold_records_only) {
    struct rule_case {
        const char *file, *header;
        bool allowed;
    };
    const rule_case cases[] = {
        {"line.h", "port/port_part.h", true},           {"line.h", "platform/clock.h", true},
        {"line.h", "port/port.h", false},               {"line.h", "transfer/records.h", false},
        {"transfer/transfer_part.h", "link/link_part.h", true},
        {"transfer/transfer_part.h", "transfer/file_reader.h", true},
        {"transfer/transfer_part.h", "link/link.h", false},
        {"control/control_part.h", "platform/messages.h", true},
        {"port/port_part.h", "line.h", false},          {"station/station_part.h", "control/control.h", false},
        {"port/port.cpp", "transfer/records.h", true},  // a function file: the direction rule judges it
    };
    for (const rule_case &c : cases)
        EXPECT_EQ(record_include_allowed(c.file, c.header), c.allowed) << c.file << " -> " << c.header;
}

TEST(include_layers, the_scan_finds_includes_and_platform_tests_in_any_spelling) {
    std::istringstream text(
        "#include \"port/port.h\"\n"
        "  #  include   \"control/control.h\"  // comment\n"
        "#include <unistd.h>\n"
        "#if defined(_WIN32)\n"
        "#ifdef __linux__\n"
        "#if !defined(TIOCGICOUNT)\n"
        "// #include is mentioned in a comment\n");
    const scanned s = scan(text);
    EXPECT_EQ(s.includes, (std::vector<std::string>{"port/port.h", "control/control.h"}));
    EXPECT_EQ(s.platform_tests.size(), 2u);
}

}  // namespace
