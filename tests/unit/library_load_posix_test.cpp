// The library's load entry in a program linked against the static library:
// nothing in this program makes the record pool itself, so a poll answered
// here proves the load entry ran before the first call.
#include <gtest/gtest.h>

#include "station/station.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

using library_load = open_vline_test;

TEST_F(library_load, RecordPoolIsThereBeforeTheFirstPoll) {
    EXPECT_TRUE(cinf_pool_present(dl()));
    scripted_station station{line};
    station.attach();
    station.answer_poll("ST1", short_reply(7, 1));
    ASSERT_EQ(tvk_idtbladd("ST1"), 0);
    int32_t pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 1), 1);
    tvk_cinf r{};
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(r.status, 7);
}

}  // namespace
}  // namespace tvk::test
