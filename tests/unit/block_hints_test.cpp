// What a receive tells the receiver to expect of the next data block (a hint
// for the waits): the block length a station used, remembered per station;
// the file length its header announces, which tells the last block and its
// length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line.h"
#include "tests/support/line_access.h"
#include "tests/support/link_script.h"
#include "transfer/block_hints.h"
#include "transfer/transfer_part.h"

namespace tvk::test {
namespace {

struct expected {
    uint8_t first;    // the marker the block is expected with
    uint16_t length;  // 0: nothing expected
};

class block_hints : public ::testing::Test {
protected:
    void SetUp() override { reset_link_state(); }

    void from(const char *station) { std::memcpy(dl().transfer.rcv_desc.station_id, station, STATION_ID_LEN); }
    // A header in the received frame; `length` < 0: one too short to carry it.
    void header(int64_t length) {
        rx_message &f = lk().rx_frame;
        f.data[0] = 33;
        f.data[1] = TYPE_FILE_HEADER;
        std::memcpy(f.data + 2, "FILE    DAT", 11);
        f.length = 13;
        if (length >= 0) {
            for (int i = 0; i < 4; ++i) f.data[13 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
            f.length = 17;
        }
        hint_file_start(dl());
    }
    void block(uint8_t marker, uint16_t data) {
        rx_message &f = lk().rx_frame;
        f.data[0] = 34;
        f.data[1] = TYPE_DATA_BLOCK;
        f.data[2] = marker;
        f.length = static_cast<uint16_t>(3 + data);
        lk().expect_length = 0;  // taken by the frame's end, as the receiver does
        hint_block_taken(dl(), f);
    }
    expected now() const {
        if (lk().expect_length == 0) return {0, 0};
        EXPECT_EQ(lk().expect_type, TYPE_DATA_BLOCK);
        return {lk().expect_first, lk().expect_length};
    }
};

#define expect_hint(got, ...)                              \
    do {                                                   \
        const expected g_ = (got), w_ = __VA_ARGS__;       \
        EXPECT_EQ(g_.length, w_.length);                   \
        if (w_.length) {                                   \
            EXPECT_EQ(g_.first, w_.first);                 \
        }                                                  \
    } while (0)

TEST_F(block_hints, AFileOfAStationFromItsHeaderToItsLastBlock) {
    from("ST0001");
    header(5000);
    expect_hint(now(), {0, 0});  // the station's block size is not known yet
    block(MARK_NEXT, 2048);
    expect_hint(now(), {MARK_NEXT, 2051});
    block(MARK_NEXT, 2048);
    expect_hint(now(), {MARK_LAST, 907});  // what is left of the file, in the last block
    // Its next file: the size is known from the first block on.
    header(4096);
    expect_hint(now(), {MARK_NEXT, 2051});
    block(MARK_NEXT, 2048);
    expect_hint(now(), {MARK_LAST, 2051});  // a file of whole blocks ends with a full block marked last
    header(2048);
    expect_hint(now(), {MARK_LAST, 2051});
}

TEST_F(block_hints, WithoutALengthInTheHeaderBlocksOfTheKnownSize) {
    from("ST0002");
    header(-1);
    expect_hint(now(), {0, 0});
    block(MARK_NEXT, 1000);
    expect_hint(now(), {MARK_NEXT, 1003});
    header(-1);
    expect_hint(now(), {MARK_NEXT, 1003});
}

TEST_F(block_hints, AShortFileOfAnUnknownStationIsExpectedInOneLastBlock) {
    from("ST0003");
    header(100);
    expect_hint(now(), {MARK_LAST, 103});
    header(5000);
    expect_hint(now(), {0, 0});
}

TEST_F(block_hints, EachStationKeepsItsOwnSizeAndTheOldestIsForgotten) {
    from("SIZE01");
    header(-1);
    block(MARK_NEXT, 100);
    for (int i = 2; i <= 9; ++i) {
        const std::string id = "SIZE0" + std::to_string(i);
        from(id.c_str());
        header(-1);
        block(MARK_NEXT, static_cast<uint16_t>(100 * i));
    }
    from("SIZE05");
    header(-1);
    expect_hint(now(), {MARK_NEXT, 503});
    from("SIZE01");
    header(-1);
    expect_hint(now(), {0, 0});  // the ninth station took its place
}

}  // namespace
}  // namespace tvk::test
