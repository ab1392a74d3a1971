// A line that hangs up in the middle of an exchange: every exchange call
// ends at once, fails with -1 and says the line is gone, never waits out its
// deadlines and never takes it for a silent station.
#include <gtest/gtest.h>

#include <functional>

#include "control/control.h"
#include "link/link.h"
#include "station/station.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

struct exchange_case {
    const char *name;
    std::function<int32_t()> call;
};

const uint8_t STATION[6] = {'S', 'T', '0', '0', '0', '1'};

int32_t poll_one() {
    int32_t position = 1;
    return tvk_polling(&position, 1);
}
int32_t disconnect_one() {
    tvk_discprm target{};
    std::memcpy(target.station_id, STATION, 6);
    return tvk_disconnect(0, &target);
}
int32_t disconnect_all() { return tvk_disconnect(1, nullptr); }
int32_t receive_one() {
    tvk_rcvprm r{};
    std::memcpy(r.station_id, STATION, 6);
    r.file_count = 1;
    return tvk_filerecv("/nonexistent-directory", &r);
}

class line_gone : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
        ASSERT_EQ(tvk_idtbladd("ST0001"), 0);
    }
    void TearDown() override {
        line.set_peer(nullptr);
        open_vline_test::TearDown();
    }
};

TEST_F(line_gone, EveryExchangeEndsAtOnceWithTheLineGone) {
    const exchange_case cases[] = {
        {"polling", poll_one}, {"disconnect", disconnect_one}, {"file receive", receive_one}};
    for (const exchange_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool before_sending : {false, true}) {
            SCOPED_TRACE(before_sending ? "gone before the call" : "gone once the host has sent");
            ASSERT_EQ(tvk_close(), 0);
            ASSERT_EQ(open_port(), 0);
            link_reset(dl());
            if (before_sending) {
                line.hang_up();
            } else {
                // The far end hangs up as soon as it has heard the host.
                line.set_peer([](vline::line &l) {
                    if (!l.take_host_output().empty()) l.hang_up();
                });
            }
            const uint32_t t0 = line.now();
            EXPECT_EQ(c.call(), -1);
            // Only the fixed gaps before sending pass; not even the shortest
            // deadline (the poll timeout) is waited for.
            EXPECT_LT(line.now() - t0, dl().port.record.poll_timeout_ms)
                << "waited on a line that is gone: " << line.now() - t0 << " ms";
            EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
            EXPECT_EQ(lk().link_state, ST_IDLE);
            line.set_peer(nullptr);
        }
    }
}

// The broadcast disconnect waits for no answer, but a line that is gone
// fails it as it fails every other call.
TEST_F(line_gone, TheBroadcastDisconnectFailsWithTheLineGone) {
    for (const bool before_sending : {false, true}) {
        SCOPED_TRACE(before_sending ? "gone before the call" : "gone once the host has sent its EOT");
        ASSERT_EQ(tvk_close(), 0);
        ASSERT_EQ(open_port(), 0);
        link_reset(dl());
        if (before_sending) {
            line.hang_up();
        } else {
            line.set_peer([](vline::line &l) {
                if (!l.take_host_output().empty()) l.hang_up();
            });
        }
        EXPECT_EQ(disconnect_all(), -1);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
        EXPECT_EQ(lk().link_state, ST_IDLE);
        line.set_peer(nullptr);
    }
}

}  // namespace
}  // namespace tvk::test
