// The messages of a file send as the host builds them in the transmit slot,
// and the steps that put the header and a block on the line.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/byte_order.h"
#include "link/link.h"
#include "tests/support/link_script.h"
#include "tests/support/port_fixture.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

class SendMessages : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        // Runs after the port is open, so that whatever opening it left in the link state does not
        // reach the sequence numbers and slots checked below.
        reset_link_state();
    }
    // Copies the message under construction, cut to the length the builder recorded for the
    // current slot. Once send_frame has run, the message that went out must be read another way,
    // as last_sent_marker does.
    static bytes current_message() {
        return bytes(current_slot(dl()), current_slot(dl()) + lk().tx_buffers.length[lk().tx_buffers.current]);
    }
};

TEST_F(SendMessages, BigEndianPutAndGetMostSignificantByteFirst) {
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    put_be16(0x5678, out);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x56, 0x78, 0xAA, 0xAA})) << "two bytes only";
    EXPECT_EQ(get_be16(out), 0x5678);
    put_be32(0x12345678, out);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(get_be32(out), 0x12345678u);
    // The top bit is set in both the 16-bit and the 32-bit value, which a get that widened a
    // signed byte would spoil.
    const uint8_t high[4] = {0xFE, 0xDC, 0xBA, 0x98};
    EXPECT_EQ(get_be32(high), 0xFEDCBA98u) << "no sign extension";
    EXPECT_EQ(get_be16(high), 0xFEDC);
}

TEST_F(SendMessages, SendRequest) {
    // The filler covers all 16 bytes of the request, so a byte the builder fails to write shows as
    // 0xEE. This matters for the two zeros between the station id and the count.
    std::memset(current_slot(dl()), 0xEE, 16);  // what an earlier message left in the slot
    std::memcpy(dl().transfer.snd_desc.station_id, "ST01\0\0", 6);
    dl().transfer.snd_desc.file_count = 70000;  // announced as its low 16 bits, 4464
    dl().transfer.snd_desc.total_bytes = -1;
    build_send_request(dl());
    EXPECT_EQ(current_message(), (bytes{32, 0x21, 'S', 'T', '0', '1', 0, 0, 0x00, 0x00, 0x11, 0x70, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(lk().seq_no, 32);
}

TEST_F(SendMessages, FileHeaderNameField) {
    const struct {
        const char *name;
        int32_t length;
        bytes expected;
    } cases[] = {
        {"PROG    MOT", 1234, {0x24, 'P', 'R', 'O', 'G', ' ', ' ', ' ', ' ', 'M', 'O', 'T', 0x00, 0x00, 0x04, 0xD2}},
        {"AB", 0, {0x24, 'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 0}},
        {"LONGERNAMEXYZ", 0x01020304, {0x24, 'L', 'O', 'N', 'G', 'E', 'R', 'N', 'A', 'M', 'E', 'X', 1, 2, 3, 4}},
        {nullptr, 5, {0x24, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        // The builder steps the number before using it, so each case starts from 50 and expects 51
        // in byte 0.
        lk().seq_no = 50;
        build_file_header(dl(), c.name, c.length);
        bytes expected{51};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(current_message(), expected);
    }
}

TEST_F(SendMessages, DataBlockCarriesMarkerAndData) {
    for (size_t i = 0; i < 2048; ++i) dl().transfer.file_buffer[i] = static_cast<uint8_t>(i * 7);
    // A message is three bytes (sequence number, type, marker) plus the data: 904 bytes of data
    // give 907. A negative length counts as none, and one that is too large is cut so that the
    // whole message is FRAME_MAX.
    const struct {
        uint8_t marker;
        int32_t block_length;
        size_t message_length;
    } cases[] = {
        {MARK_NEXT, 2048, 2051}, {MARK_LAST, 904, 907}, {MARK_LAST, 0, 3},
        {MARK_ABORT, 2048, 3},  // an abandoned file's block goes out empty
        {MARK_NEXT, 5000, FRAME_MAX},  // never past the slot
        {MARK_NEXT, -4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.marker) << " " << c.block_length);
        lk().seq_no = 100;
        dl().transfer.snd_desc.block_length = c.block_length;
        build_data_block(dl(), c.marker, dl().transfer.file_buffer);
        const bytes m = current_message();
        ASSERT_EQ(m.size(), c.message_length);
        EXPECT_EQ(m[0], 101);
        EXPECT_EQ(m[1], 0x25);
        EXPECT_EQ(m[2], c.marker);
        EXPECT_EQ(bytes(m.begin() + 3, m.end()), bytes(dl().transfer.file_buffer, dl().transfer.file_buffer + (c.message_length - 3)));
    }
}

// Building a message must leave the frame sent last readable. The marker therefore changes with
// the second send_frame and not with the build before it.
TEST_F(SendMessages, LastSentMarkerIsByteTwoOfTheFrameSentLast) {
    dl().transfer.snd_desc.block_length = 1;
    build_data_block(dl(), MARK_LAST, dl().transfer.file_buffer);
    ASSERT_EQ(send_frame(dl()), 0);
    build_data_block(dl(), MARK_NEXT, dl().transfer.file_buffer);  // built, not sent
    EXPECT_EQ(last_sent_marker(dl()), MARK_LAST);
    ASSERT_EQ(send_frame(dl()), 0);
    EXPECT_EQ(last_sent_marker(dl()), MARK_NEXT);
}

TEST_F(SendMessages, SendBlockWaits30MsThenSends) {
    std::memcpy(dl().transfer.file_buffer, "xyz", 3);
    dl().transfer.snd_desc.block_length = 3;
    dl().transfer.snd_desc.marker = MARK_NEXT;
    dl().transfer.snd_desc.block_data = dl().transfer.file_buffer;
    lk().seq_no = 40;
    lk().run_status = RUN_OK;
    lk().link_state = ST_SND_HEAD;
    const uint32_t t0 = line.now();
    send_block(dl());
    EXPECT_EQ(lk().run_status, RUN_BUSY);
    EXPECT_EQ(lk().link_state, ST_SND_HEAD) << "the handler decides the state";
    EXPECT_EQ(line.sent_bytes(), wire_frame({41, 0x25, MARK_NEXT, 'x', 'y', 'z'}));
    // The time of the first item on the line shows that the pause comes before the block and not
    // after it.
    EXPECT_EQ(line.sent().front().at_ms, t0 + 30);
}

TEST_F(SendMessages, SendBlockAndHeaderOnAClosedPortFailTheRun) {
    ASSERT_EQ(tvk_close(), 0);
    lk().run_status = RUN_BUSY;
    lk().link_state = ST_SND_HEAD;
    send_block(dl());
    EXPECT_EQ(lk().run_status, RUN_FAILED);
    EXPECT_EQ(lk().link_state, ST_IDLE);

    // The first half left the run failed and the link idle, so both are set again; otherwise
    // send_header could do nothing and still pass.
    lk().run_status = RUN_BUSY;
    lk().link_state = ST_SND_REQ;
    send_header(dl());
    EXPECT_EQ(lk().run_status, RUN_FAILED);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(SendMessages, SendHeaderBuildsTheHeaderOrRepeatsAfterEnq) {
    dl().transfer.snd_desc.header_name = "A       BIN";
    dl().transfer.snd_desc.file_length = 16;
    lk().seq_no = 32;
    // A frame has to go out first, because a repeat sends the last frame again. Its odd content
    // makes it impossible to mistake for a freshly built request.
    load_current_slot({32, 0x21, 'r', 'e', 'q'});
    ASSERT_EQ(send_frame(dl()), 0);
    line.clear_sent();

    lk().link_state = ST_SND_REQ;
    // With a repeat pending, send_header sends the old frame under its old number 32, clears the
    // flag and the retry count, and stays in ST_SND_REQ, since the header is still to come.
    lk().repeat_pending = 255;
    lk().retry_count = 2;
    send_header(dl());
    EXPECT_EQ(line.sent_bytes(), wire_frame({32, 0x21, 'r', 'e', 'q'})) << "the request again";
    EXPECT_EQ(lk().repeat_pending, 0);
    EXPECT_EQ(lk().retry_count, 0);
    EXPECT_EQ(lk().link_state, ST_SND_REQ);

    line.clear_sent();
    // The flag is now 0, so the same call builds the header, takes the next number, 33, and moves
    // the state on to ST_SND_HEAD.
    send_header(dl());
    EXPECT_EQ(line.sent_bytes(),
              wire_frame({33, 0x24, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0, 0, 0, 16}));
    EXPECT_EQ(lk().link_state, ST_SND_HEAD);
}

}  // namespace
}  // namespace tvk::test
