// The trace decoder: one line per unit, the fields of each message type.
#include <gtest/gtest.h>

#include "emulator/trace_decode.h"
#include "emulator/wire.h"

namespace {

using namespace tvk::emu;

// Runs one unit's bytes through a fresh decoder and hands back the result. feed and flush share
// time 0, so no pause can split the input. The count is checked with EXPECT because gtest's ASSERT
// macros need a void function; a run that yields nothing therefore goes on and returns a default
// unit instead of indexing an empty vector.
unit decoded(const bytes &wire) {
    unit_decoder d(0);
    std::vector<unit> units;
    d.feed(0, wire, units);
    d.flush(0, units);
    EXPECT_EQ(units.size(), 1u);
    return units.empty() ? unit{} : units[0];
}

// Joins the message start, the id field and the tail in wire order. m is taken by value, so the
// caller's bytes stay as they were.
bytes with_id(bytes m, const char *id, bytes tail = {}) {
    bytes raw = id_bytes(id);
    m.insert(m.end(), raw.begin(), raw.end());
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
}

TEST(TraceDecode, EveryUnitKindAndMessageType) {
    // The last byte of a frame is its check byte, so flipping it leaves the message intact. The
    // expected line still names the request and differs only in BCC BAD.
    bytes damaged = frame_bytes({0x20, 0x23, 'S', 'T', '0', '1', 0, 0});
    damaged.back() ^= 0xFF;
    // Type 0x21 appears twice: from_host decides between a send request and a full poll reply.
    // Numbers are big-endian: 00 00 0C 80 reads as 3200, and FF FE as the signed count -2. In the
    // short reply 0x24 splits into kind 4 and flag 0x20.
    struct case_t {
        const char *what;
        bytes wire;
        bool from_host;
        std::string line;
    } cases[] = {
        {"poll", {'P', 'S', 'T', '0', '1', 0, 0, DLE, ENQ}, true, "POLL ST01 + DLE ENQ"},
        {"control", control_bytes(NAK), false, "DLE NAK"},
        {"send request", frame_bytes(with_id({0x20, 0x21}, "ST03", {0, 0, 0, 2, 0, 0, 0x0C, 0x80})), true,
         "FRAME seq  32  send request to ST03: 2 files, 3200 bytes  [BCC ok]"},
        {"long reply", frame_bytes(with_id({0x00, 0x21}, "ST01", {7, 3, 0xFF, 0xFE, 0, 0, 1, 0})), false,
         "FRAME seq   0  full poll reply: status 7, kind 3, -2 files, 256 bytes  [BCC ok]"},
        {"short reply", frame_bytes({0x00, 0x22, 9, 0x24}), false,
         "FRAME seq   0  short poll reply: status 9, kind 4, flag 0x20  [BCC ok]"},
        {"receive request", frame_bytes(with_id({0x20, 0x23}, "ST01")), true,
         "FRAME seq  32  receive request to ST01  [BCC ok]"},
        {"header", frame_bytes({0x21, 0x24, 'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T', 0, 0, 0x10, 0}),
         false, "FRAME seq  33  file header AB.TXT, 4096 bytes  [BCC ok]"},
        {"short header", frame_bytes({0x21, 0x24, 'A'}), false, "FRAME seq  33  file header A  [BCC ok]"},
        {"last block", frame_bytes({0x22, 0x25, MARK_LAST, 1, 2, 3}), false,
         "FRAME seq  34  data block, marker last, 3 data bytes  [BCC ok]"},
        {"abort block", frame_bytes({0x22, 0x25, MARK_ABORT}), true,
         "FRAME seq  34  data block, marker ABORT, 0 data bytes  [BCC ok]"},
        {"disconnect", frame_bytes(with_id({0x20, 0xF2}, "ST02")), true, "FRAME seq  32  disconnect ST02  [BCC ok]"},
        {"broadcast", frame_bytes(with_id({0x20, 0xF2}, "******")), true,
         "FRAME seq  32  disconnect ALL (******)  [BCC ok]"},
        {"other type", frame_bytes({0x20, 0x77, 1}), true, "FRAME seq  32  type 0x77, 3 bytes  [BCC ok]"},
        {"bad check", damaged, true, "FRAME seq  32  receive request to ST01  [BCC BAD]"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case goes from wire bytes through the unit decoder to text, so a failure may come
        // from either stage.
        EXPECT_EQ(decode_unit(decoded(c.wire), c.from_host), c.line);
    }
}

TEST(TraceDecode, NoiseShowsItsFirstTwelveBytes) {
    unit u;
    u.kind = unit_kind::noise;
    u.message = {0x01, 0xAB};
    EXPECT_EQ(decode_unit(u, true), "noise 2 bytes: 01 AB");
    // Two bytes were printed in full; fourteen print twelve and an ellipsis, while the count stays
    // 14.
    u.message.assign(14, 0x7E);
    EXPECT_EQ(decode_unit(u, false), "noise 14 bytes: 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E ...");
}

}  // namespace
