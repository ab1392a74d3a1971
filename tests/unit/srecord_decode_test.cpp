// Decoder of the converted S-record stream on hand-made streams.
#include <gtest/gtest.h>

#include "emulator/srecord_decode.h"

namespace {

using tvk::emu::decode_srecord_stream;
using bytes = std::vector<uint8_t>;

// One converted record: 'S', type, 16-bit length, 32-bit address, data,
// one's complement of the sum of type..data, LF.
bytes rec(char type, uint32_t addr, const bytes &data) {
    bytes r{'S', static_cast<uint8_t>(type), static_cast<uint8_t>(data.size() >> 8),
            static_cast<uint8_t>(data.size())};
    for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(addr >> (8 * i)));
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (size_t i = 1; i < r.size(); ++i) sum += r[i];
    r.push_back(static_cast<uint8_t>(~sum));
    r.push_back(0x0A);
    return r;
}

bytes end_rec(uint32_t sum, uint32_t x) {
    bytes d;
    for (uint32_t v : {sum, x})
        for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return rec('9', 0, d);
}

bytes after_header(bytes r) {
    r.insert(r.begin(), 'S');
    return r;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes counting(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// Check words by hand: the 16-byte record at 0 gives sum 0x6B4F2034, XOR
// 0x53330010; three bytes AA BB CC at 0x1000 run into checksum 0x88, LF and
// zeros: sum 0x07EEDC8B, XOR 0xF388DC8B; a 20-byte record at 0x2000 counts
// only its first 24 bytes: sum 0x6B4F4038, XOR 0x53332014.
const bytes R16 = rec('3', 0, counting(16));
const bytes R3 = rec('3', 0x1000, {0xAA, 0xBB, 0xCC});
const bytes R20 = rec('3', 0x2000, counting(20));

TEST(SrecordDecode, ConvertedRecordLayoutAsOnTheLine) {
    bytes expected = {0x53, 0x53, 0x33, 0x00, 0x10, 0, 0, 0, 0};
    bytes data = counting(16);
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(0x44);
    expected.push_back(0x0A);
    bytes end = {0x53, 0x39, 0x00, 0x08, 0, 0, 0, 0, 0x6B, 0x4F, 0x20, 0x34, 0x53, 0x33, 0x00, 0x10, 0x1A, 0x0A};
    auto img = decode_srecord_stream(cat({expected, end}));
    EXPECT_TRUE(img.ok()) << img.error;
    ASSERT_EQ(img.records.size(), 2u);
    EXPECT_TRUE(img.records[0].after_header);
    EXPECT_EQ(img.records[0].address, 0u);
    EXPECT_EQ(img.read(0, 16), data);
    EXPECT_EQ(img.end_sum, 0x6B4F2034u);
    EXPECT_EQ(img.end_xor, 0x53330010u);
}

struct check_case {
    const char *name;
    bytes record;
    uint32_t sum, x;
};

class CheckWords : public ::testing::TestWithParam<check_case> {};

TEST_P(CheckWords, EndRecordMatchesTheRunningValues) {
    const check_case &c = GetParam();
    auto img = decode_srecord_stream(cat({after_header(c.record), end_rec(c.sum, c.x)}));
    EXPECT_TRUE(img.ok()) << img.error;
    EXPECT_EQ(img.running_sum, c.sum);
    EXPECT_EQ(img.running_xor, c.x);
    auto off = decode_srecord_stream(cat({after_header(c.record), end_rec(c.sum + 1, c.x)}));
    EXPECT_FALSE(off.end_check_ok);
    EXPECT_FALSE(off.ok());
}

INSTANTIATE_TEST_SUITE_P(Records, CheckWords,
                         ::testing::Values(check_case{"sixteen", R16, 0x6B4F2034, 0x53330010},
                                           check_case{"three_padded_with_zeros", R3, 0x07EEDC8B, 0xF388DC8B},
                                           check_case{"twenty_first_sixteen_only", R20, 0x6B4F4038, 0x53332014}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SrecordDecode, HeaderResetsTheRunningValuesAndFilesWithoutOneGoOn) {
    // Two files, each with a header line: each end record holds its own file.
    auto two = decode_srecord_stream(cat({after_header(R16), end_rec(0x6B4F2034, 0x53330010), after_header(R3),
                                          end_rec(0x07EEDC8B, 0xF388DC8B)}));
    EXPECT_TRUE(two.ok()) << two.error;
    EXPECT_EQ(two.read(0x1000, 4), (bytes{0xAA, 0xBB, 0xCC, 0xFF}));
    // Without a header the second file goes on from the first one's values.
    auto cont = decode_srecord_stream(cat({R3, end_rec(0x6B4F2034 + 0x07EEDC8B, 0x53330010 ^ 0xF388DC8B)}),
                                      0x6B4F2034, 0x53330010);
    EXPECT_TRUE(cont.ok()) << cont.error;
    EXPECT_FALSE(cont.records[0].after_header);
}

TEST(SrecordDecode, DamageIsReported) {
    bytes bad_sum = rec('3', 0, counting(16));
    bad_sum.at(8 + 16) ^= 0xFF;  // the checksum byte
    auto a = decode_srecord_stream(cat({after_header(bad_sum), end_rec(0x6B4F2034, 0x53330010)}));
    EXPECT_EQ(a.bad_checksums, 1);
    EXPECT_FALSE(a.ok());

    bytes cut = R16;
    cut.resize(cut.size() - 3);
    auto b = decode_srecord_stream(cut);
    EXPECT_FALSE(b.error.empty());
    EXPECT_FALSE(b.ok());

    auto c = decode_srecord_stream(cat({R16, bytes{'X'}}));
    EXPECT_FALSE(c.error.empty());
    EXPECT_EQ(c.records.size(), 1u);

    auto d = decode_srecord_stream(cat({after_header(R16)}));
    EXPECT_FALSE(d.end_seen);
    EXPECT_FALSE(d.ok());
}

}  // namespace
