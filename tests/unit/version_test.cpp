// The version macros a caller sees through tarvik32.h: the string spells the
// three numbers.
#include <gtest/gtest.h>

#include <string>

#include "tarvik32.h"

TEST(Version, StringSpellsTheThreeNumbers) {
    const std::string spelled = std::to_string(TVK_VERSION_MAJOR) + "." + std::to_string(TVK_VERSION_MINOR) +
                                "." + std::to_string(TVK_VERSION_PATCH);
    EXPECT_EQ(spelled, TVK_VERSION_STRING);
}
