// The send checks over whole texts (what the host tool runs before a
// transfer) agree with what the send itself does with the same file: the
// S-record walk refuses exactly the files the converter fails, at the line it
// fails, and counts exactly the bytes the blocks carry; the map walk finds
// the limit scan_map_file finds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/control.h"
#include "transfer/map_file.h"
#include "transfer/prepare.h"
#include "transfer/records.h"
#include "transfer/send_checks.h"
#include "tests/support/line_access.h"
#include "tests/support/temp_dir.h"

namespace {

// Fixture for the cases that need real files: it works in a temporary directory and on the state
// that tvk::dl() returns, which SetUp brings to a known start before each test.
class send_checks : public tvk::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        tvk::dl().control.error_word = 0;
        tvk::dl().control.progress_record = {};
        tvk::transfer_reset(tvk::dl());
    }
    // What the send makes of PROG.MOT with this map: the bytes of all its
    // blocks, or -1 when a block fails.
    long long sent_bytes(const std::string &mot, const std::string &map) {
        write_file("PROG.MOT", mot);
        // The map is written even when its text is empty, because the send refuses an S-record
        // file that has no map beside it. It shares the stem PROG with the .MOT file, since the
        // call below names just the latter.
        write_file("PROG.MAP", map);
        int mode = 0;
        char field[tvk::NAME_FIELD_SIZE];
        tvk::file_reader *f = tvk::prepare_send_file(tvk::dl(), path("PROG.MOT").c_str(), &mode, field);
        // The value -2 keeps a file that could not be opened apart from one whose block failed, so
        // a refused case, which expects -1, cannot pass on a failed open.
        if (!f) return -2;
        long long total = 0;
        tvk::block_status s = tvk::block_status::more;
        while (s == tvk::block_status::more) {
            s = tvk::read_block(tvk::dl(), mode);
            // A failed block leaves the loop before its length is added. The last block ends the
            // loop after the addition, so its length does count.
            if (s == tvk::block_status::failed) break;
            total += tvk::dl().transfer.snd_desc.block_length;
        }
        tvk::reader_close(*f);
        return s == tvk::block_status::failed ? -1 : total;
    }
};

std::string s1_line(uint32_t address, int data) {
    // Room for 58 data bytes: 10 characters around the data, 116 of hex, the line feed and the
    // terminating zero make 128. snprintf would cut a longer record short.
    char buf[128];
    std::string hex;
    // The count covers two address bytes, the data and the checksum, hence data + 3. The checksum
    // is the inverted low byte of the sum of count, address and data: with address 0 and no data
    // the sum is 3 and the record reads S1030000FC.
    unsigned sum = static_cast<unsigned>(data + 3) + (address >> 8) + (address & 0xFF);
    for (int i = 0; i < data; ++i) {
        hex += "AB";
        sum += 0xAB;
    }
    std::snprintf(buf, sizeof buf, "S1%02X%04X%s%02X\n", data + 3, address & 0xFFFF, hex.c_str(), ~sum & 0xFF);
    return buf;
}

std::string many_lines(int n) {
    std::string s = "S00600004844521B\n";
    // The records lie end to end, 32 bytes each. With n = 200 they hold 6400 bytes; the one for i
    // = 64 starts at 0x800, exactly the limit in the map case that uses this text.
    for (int i = 0; i < n; ++i) s += s1_line(static_cast<uint32_t>(i * 32), 32);
    return s + "S9030000FC\n";
}

struct text_case {
    const char *why;
    std::string mot;
    const char *map;
    size_t refused_line;  // 0: taken
    tvk::srecord_check refused;
};

// Lines count from 1. A text that stops without an end record is refused at the line after its
// last: two lines give 3, an empty file gives 1. The last two rows fix the length limit from both
// sides: 126 characters with CR LF make 128 bytes and are taken, 127 make 129 and are refused.
const text_case TEXT_CASES[] = {
    {"header, data, end", "S00600004844521B\nS1050000AABB94\nS9030000FC\n", "", 0, {}},
    {"CR LF lines", "S00600004844521B\r\nS1050000AABB94\r\nS9030000FC\r\n", "", 0, {}},
    {"no header", "S1050000AABB94\nS9030000FC\n", "", 0, {}},
    {"last line without a line feed", "S1050000AABB94\nS9030000FC", "", 0, {}},
    {"several blocks", many_lines(200), "", 0, {}},
    {"records at the limit left out", many_lines(200), "R  H 00000800\n", 0, {}},
    {"24- and 32-bit addresses", "S20600100011D8\nS3070000100022C6\nS804000000FB\n", "", 0, {}},
    {"empty line", "S00600004844521B\n\nS9030000FC\n", "", 2, tvk::srecord_check::not_a_record},
    {"count record", "S1050000AABB94\nS5030001FB\nS9030000FC\n", "", 2, tvk::srecord_check::count_record},
    {"S4", "S4030000FC\n", "", 1, tvk::srecord_check::unknown_type},
    {"count past the line", "S1130000AABB\n", "", 1, tvk::srecord_check::count_past_line},
    {"too short for its address", "S10300\n", "", 1, tvk::srecord_check::too_short},
    {"text, not records", "hello\n", "", 1, tvk::srecord_check::not_a_record},
    {"empty file", "", "", 1, tvk::srecord_check::not_a_record},
    {"header at the end", "S1050000AABB94\nS00600004844521B\n", "", 3, tvk::srecord_check::not_a_record},
    {"line longer than the converter reads", "S1" + std::string(140, '0') + "\nS9030000FC\n", "", 1,
     tvk::srecord_check::not_a_record},
    {"127 characters and CR LF", "S1" + std::string(125, '0') + "\r\nS9030000FC\n", "", 1,
     tvk::srecord_check::not_a_record},
    {"126 characters and CR LF", "S13E0000" + std::string(118, '0') + "\r\nS9030000FC\n", "", 0, {}},
};

TEST_F(send_checks, SrecordTextAgreesWithTheConverter) {
    for (const text_case &c : TEXT_CASES) {
        SCOPED_TRACE(c.why);
        const tvk::srecord_text_check t = tvk::check_srecord_text(
            reinterpret_cast<const uint8_t *>(c.mot.data()), c.mot.size(),
            tvk::map_text_limit(reinterpret_cast<const uint8_t *>(c.map), std::strlen(c.map)));
        const long long sent = sent_bytes(c.mot, c.map);
        EXPECT_EQ(t.refused_line, c.refused_line);
        if (c.refused_line != 0) {
            EXPECT_EQ(t.refused.check, c.refused);
            EXPECT_EQ(sent, -1) << "the send refuses it too";
        } else {
            EXPECT_EQ(static_cast<long long>(t.converted_bytes), sent) << "the bytes that go on the line";
            // Rules out agreement on nothing: a text that is taken must also have put bytes into
            // blocks.
            EXPECT_GT(sent, 0);
        }
    }
}

TEST_F(send_checks, MapTextGivesTheLimitTheScanFinds) {
    // Besides limit lines these hold near misses: a tab for the blanks, a digit that is not hex,
    // too few digits, another first letter. The limits themselves are not spelled out; the test
    // asks for agreement alone.
    const char *maps[] = {"R  H 00100000  (address limit)\r\n", "; comment\nB ROM H'0001FFFF'\nR  H 00000010\n",
                          "R without it\nR  H 0001FFFG\n", "R\tH 00000010\n", "", "R  H 000\n", "X  H 00001000\n"};
    for (const char *m : maps) {
        SCOPED_TRACE(m);
        write_file("X.MAP", m);
        // A stale value that a scan finding no limit has to replace. Left in place, it would show
        // up as a difference from the text walk, which never sees this field.
        tvk::dl().transfer.map_limit = 0x5555;
        ASSERT_EQ(tvk::scan_map_file(tvk::dl(), path("X.MAP").c_str()), tvk::RESULT_OK);
        EXPECT_EQ(tvk::map_text_limit(reinterpret_cast<const uint8_t *>(m), std::strlen(m)),
                  tvk::dl().transfer.map_limit);
    }
}

TEST(send_checks_names, HeaderNameAndMode) {
    struct name_case {
        const char *path;
        tvk::header_name_check check;
        int mode;
    };
    // The mode follows the whole file name without regard to case: Config.Vqx is text while
    // MYCONFIG.VQX is binary. It is given for names that fail the check too. NAMEFILE.EXT fills
    // 8.3 exactly, and a space counts in the file name but not in the directory.
    const name_case cases[] = {
        {"dir/PROG.MOT", tvk::header_name_check::fits, tvk::MODE_SREC},
        {"prog.mot", tvk::header_name_check::fits, tvk::MODE_SREC},
        {"Config.Vqx", tvk::header_name_check::fits, tvk::MODE_TEXT},
        {"MYCONFIG.VQX", tvk::header_name_check::fits, tvk::MODE_BINARY},
        {"NAMEFILE.EXT", tvk::header_name_check::fits, tvk::MODE_BINARY},
        {"NAMEFILE9.EXT", tvk::header_name_check::not_8_3, tvk::MODE_BINARY},
        {"A.BINX", tvk::header_name_check::not_8_3, tvk::MODE_BINARY},
        {"MY FILE.BIN", tvk::header_name_check::holds_space, tvk::MODE_BINARY},
        {"d ir/A.BIN", tvk::header_name_check::fits, tvk::MODE_BINARY},
    };
    for (const name_case &c : cases) {
        tvk::path_parts p{};
        ASSERT_TRUE(tvk::split_path(c.path, p));
        EXPECT_EQ(tvk::check_header_name(c.path, p), c.check) << c.path;
        EXPECT_EQ(tvk::send_mode_of(c.path, p), c.mode) << c.path;
    }
}

}  // namespace
