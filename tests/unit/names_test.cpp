// Name rules of the transfers: device names refused where the file system
// reserves them, and comparisons without regard to letter case.
#include "transfer/names.h"

#include <gtest/gtest.h>

namespace tvk {
namespace {

struct reserved_case {
    const char *name;
    bool reserved;
};

constexpr reserved_case reserved_cases[] = {
    {"CON", true},       {"con", true},        {"Prn", true},        {"AUX", true},
    {"NUL", true},       {"NUL.TXT", true},    {"nul.tar.gz", true}, {"COM1", true},
    {"com9.log", true},  {"LPT1", true},       {"lpt9.BIN", true},   {"NUL .TXT", true},
    {"COM10", false},    {"LPT10", false},     {"LPT", false},       {"CONFIG.VQX", false},
    {"CONSOLE", false},  {"AUXILIARY", false}, {"NULL.TXT", false},  {"XCON", false},
    {"PROG.MOT", false}, {"", false},          {".CON", false},      {"COM1X.BIN", false},
};

class device_name : public ::testing::TestWithParam<reserved_case> {};

TEST_P(device_name, IsRecognised) {
    EXPECT_EQ(is_device_name(GetParam().name), GetParam().reserved) << '"' << GetParam().name << '"';
}

INSTANTIATE_TEST_SUITE_P(cases, device_name, ::testing::ValuesIn(reserved_cases));

TEST(device_name_null, IsNotReserved) { EXPECT_FALSE(is_device_name(nullptr)); }

TEST(equals_nocase, ComparesLengthAndLettersIgnoringCase) {
    EXPECT_TRUE(equals_nocase(".mot", 4, ".MOT"));
    EXPECT_TRUE(equals_nocase("Config.VQX", 6, "CONFIG"));
    EXPECT_FALSE(equals_nocase(".mo", 3, ".MOT"));
    EXPECT_FALSE(equals_nocase(".MOTX", 5, ".MOT"));
    EXPECT_FALSE(equals_nocase("{", 1, "["));  // not letters: no case to ignore
}

}  // namespace
}  // namespace tvk
