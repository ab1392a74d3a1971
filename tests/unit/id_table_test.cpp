// The station ID table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "station/station.h"
#include "tests/support/line_access.h"

namespace tvk {
namespace {

// Exercises the station ID table through its add, count, get and clear calls, and checks the raw
// bytes behind them through dl(). The table and its count are not owned by the fixture, so both
// are zeroed before each test. New IDs land at the index equal to the count, and a lookup succeeds
// only for indexes below it.
class id_table : public ::testing::Test {
protected:
    void SetUp() override {
        // tvk_idtblclr would not do here, as it leaves entry 0 and all but the first bytes in
        // place.
        std::memset(dl().station.id_table, 0, sizeof dl().station.id_table);
        dl().station.count = 0;
    }
    static std::string entry(int i) { return std::string(reinterpret_cast<char *>(dl().station.id_table[i]), 7); }
};

TEST_F(id_table, IdsAreCopiedBoundedAndNulFilled) {
    struct {
        const char *id;
        const char stored[7];
    } cases[] = {
        {"AB", {'A', 'B', 0, 0, 0, 0, 0}},
        {"ABCDEFGH", {'A', 'B', 'C', 'D', 'E', 'F', 0}},
        {"ABCDEF", {'A', 'B', 'C', 'D', 'E', 'F', 0}},
        {"", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) ASSERT_EQ(tvk_idtbladd(c.id), 0);
    ASSERT_EQ(tvk_idtblgetidno(), 4);
    for (int i = 0; i < 4; ++i) {
        // Comparing all seven bytes also covers the NUL fill, which a string compare would miss.
        EXPECT_EQ(std::memcmp(dl().station.id_table[i], cases[i].stored, 7), 0) << i;
        char out[8];
        std::memset(out, 'x', sizeof out);
        ASSERT_EQ(tvk_idtblgetid(i, out), 0);
        EXPECT_EQ(std::memcmp(out, cases[i].stored, 7), 0) << i;
        EXPECT_EQ(out[7], 'x') << "seven bytes written";
    }
}

TEST_F(id_table, FullTableRefusesThe129th) {
    // Fills indexes 0 to 127 with S0 to S127.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(tvk_idtbladd(("S" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(tvk_idtbladd("LAST"), -1);
    EXPECT_EQ(tvk_idtblgetidno(), 128);
    char out[7];
    ASSERT_EQ(tvk_idtblgetid(127, out), 0);
    EXPECT_STREQ(out, "S127");
    EXPECT_EQ(tvk_idtblclr(), 0) << "clearing a full table stays inside it";
    EXPECT_EQ(tvk_idtblgetidno(), 0);
}

TEST_F(id_table, IndexOutsideTheTable) {
    ASSERT_EQ(tvk_idtbladd("ONE"), 0);
    char out[7] = {'k', 'e', 'e', 'p', 0, 0, 0};
    // With one ID stored, index 1 is the first one refused.
    EXPECT_EQ(tvk_idtblgetid(1, out), -1);
    EXPECT_EQ(tvk_idtblgetid(-1, out), -1);
    EXPECT_STREQ(out, "keep");
}

TEST_F(id_table, NullPointersAreRefused) {
    EXPECT_EQ(tvk_idtbladd(nullptr), -15);
    EXPECT_EQ(tvk_idtblgetidno(), 0);
    // Index 0 must be valid, so that only the null buffer can cause the -15.
    ASSERT_EQ(tvk_idtbladd("ONE"), 0);
    EXPECT_EQ(tvk_idtblgetid(0, nullptr), -15);
}

TEST_F(id_table, ClearZeroesFirstBytesAboveEntryZero) {
    ASSERT_EQ(tvk_idtbladd("AAA"), 0);
    ASSERT_EQ(tvk_idtbladd("BBB"), 0);
    ASSERT_EQ(tvk_idtbladd("CCC"), 0);
    // Three IDs are stored, so the clear reaches entries 1 to 3.
    dl().station.id_table[3][0] = 'Z';  // the entry past the last ID is cleared too
    dl().station.id_table[4][0] = 'Y';  // beyond it nothing is touched
    EXPECT_EQ(tvk_idtblclr(), 0);
    EXPECT_EQ(tvk_idtblgetidno(), 0);
    char out[7];
    // The count decides this: entry 0 still holds its bytes but is no longer readable.
    EXPECT_EQ(tvk_idtblgetid(0, out), -1);
    EXPECT_EQ(dl().station.id_table[0][0], 'A') << "entry 0 keeps its old ID";
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(dl().station.id_table[i][0], 0) << i;
    EXPECT_EQ(dl().station.id_table[2][1], 'C') << "only first bytes are cleared";
    EXPECT_EQ(dl().station.id_table[4][0], 'Y');
    EXPECT_EQ(tvk_idtblclr(), 0);

    ASSERT_EQ(tvk_idtbladd("NEW"), 0);
    EXPECT_EQ(tvk_idtblgetidno(), 1);
    ASSERT_EQ(tvk_idtblgetid(0, out), 0);
    EXPECT_STREQ(out, "NEW");
    EXPECT_EQ(dl().station.id_table[1][0], 0) << "the ring ends after the one ID";
}

}  // namespace
}  // namespace tvk
