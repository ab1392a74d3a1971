// The map scanner alone: any text as a ".MAP" file. Every scan starts from
// "no limit" (a map without a limit line never inherits an earlier one), and
// where the first "R "/"B " line with an 'H' carries eight plain hex digits
// two places after the 'H', exactly their value (capped at the largest
// signed 32-bit number) becomes the limit.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/harness.h"
#include "transfer/map_file.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

using namespace tvk;
using namespace tvk::fuzz;

namespace {

struct expectation {
    bool known;
    int32_t limit;
};

// What the limit must be, where the rule is plain to see; lines longer than
// the scanner's 256-byte pieces are left to the sanitizers.
expectation expected_limit(const bytes &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\n') ++end;
        if (end - start >= 250) return {false, 0};
        std::string line(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        start = end + 1;
        if (line.size() < 2 || (line[0] != 'R' && line[0] != 'B') || line[1] != ' ') continue;
        const size_t h = line.find('H', 2);
        if (h == std::string::npos) continue;
        const std::string digits = line.substr(std::min(line.size(), h + 2), 8);
        bool hex = digits.size() == 8;
        for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (hex) {
            const unsigned long v = std::stoul(digits, nullptr, 16);
            return {true, v > 0x7FFFFFFFul ? INT32_MAX : static_cast<int32_t>(v)};
        }
        // strtol would skip blanks, take a sign or 0x: only a plainly
        // foreign first character is sure to give no limit.
        const unsigned char c0 = digits.empty() ? 0 : static_cast<unsigned char>(digits[0]);
        if (digits.size() < 8 || (!std::isxdigit(c0) && !std::isspace(c0) && c0 != '+' && c0 != '-'))
            return {true, 0};
        return {false, 0};
    }
    return {true, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const int32_t earlier = static_cast<int32_t>(in.u32());
    const bytes text = in.rest();
    scratch &s = scratch::get();
    const fsys::path map = s.out / "PROG.MAP";
    write_whole(map, text);
    dl().transfer.map_limit = earlier;  // left by an earlier file
    FUZZ_CHECK(scan_map_file(dl(), map.c_str()) == RESULT_OK, "a readable map scans");
    const expectation e = expected_limit(text);
    if (e.known) FUZZ_CHECK(dl().transfer.map_limit == e.limit, "limit " + std::to_string(dl().transfer.map_limit) + ", meant " + std::to_string(e.limit));
    dl().transfer.map_limit = 0;
    return 0;
}
