// The Telnet / COM-PORT-OPTION codec: negotiation, the input parser under
// broken and hostile input, and the encoders.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/rfc2217.h"

namespace tvk::telnet {
namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The parentheses matter: `bytes{n, v}` would pick the list constructor and build two bytes
// instead of n copies of v.
bytes filler(size_t n, uint8_t v) { return bytes(n, v); }

// Feeds `input` in reads cut at `cuts` (offsets); returns the line data.
bytes feed(codec &c, const bytes &input, const std::vector<size_t> &cuts = {}) {
    // The cuts must ascend and stay within the input, because a chunk runs from the previous cut
    // to the next one. A cut at 0, or an empty input, gives decode a read of length zero.
    bytes data;
    size_t at = 0;
    auto take = [&](size_t end) {
        bytes chunk(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(end));
        // The output gets just as much room as the chunk, so decode has to keep its data no longer
        // than its input.
        bytes out(chunk.size());
        out.resize(decode(c, chunk.data(), chunk.size(), out.data()));
        data.insert(data.end(), out.begin(), out.end());
        at = end;
    };
    for (size_t cut : cuts) take(cut);
    // The rest after the last cut; without cuts this is the whole input in a single read.
    take(input.size());
    return data;
}

// Takes the pending replies and empties the queue, so a second call returns nothing. A test that
// looks at reply_len itself must do so before calling this.
bytes replies(codec &c) {
    bytes r(c.reply, c.reply + c.reply_len);
    c.reply_len = 0;
    return r;
}

// A codec that has sent its opening requests.
codec started() {
    codec c{};
    reset(c);
    uint8_t out[32];
    // The request bytes are dropped; what the tests need is the codec's memory of having asked. A
    // later DO or WILL for those options then counts as an answer and owes no reply.
    start(c, out, sizeof out);
    return c;
}

struct input_case {
    const char *what;
    bytes input;
    std::vector<size_t> cuts;  // read boundaries
    bytes data;                // line data that comes out
    bytes replies;             // what the codec owes the server
    bool failed;
};

const bytes com_port_linestate = {IAC, SB, OPT_COM_PORT, 106, LS_PARITY | LS_FRAMING | LS_OVERRUN, IAC, SE};

// Expected values assume a codec from started(). With cuts {2, 3}, the input 5 IAC WILL 99 6
// arrives as [5 IAC] [WILL] [99 6], and must still give data 5 6 and the reply IAC DONT 99. The
// filler cases depend on SB_LIMIT: 3000 bytes must stay within it, while SB_LIMIT + 10 must break
// the stream and lose the 0x77 behind it.
std::vector<input_case> input_cases() {
    return {
        {"plain data", {1, 2, 3, 0x10, 0x02}, {}, {1, 2, 3, 0x10, 0x02}, {}, false},
        {"doubled IAC is one data byte", {7, IAC, IAC, 8}, {}, {7, IAC, 8}, {}, false},
        {"IAC at the end of a read", {7, IAC, IAC, 8}, {2}, {7, IAC, 8}, {}, false},
        {"a request cut after IAC and after the verb", {5, IAC, WILL, 99, 6}, {2, 3}, {5, 6}, {IAC, DONT, 99}, false},
        {"commands without meaning are dropped",
         {1, IAC, NOP, 2, IAC, DM, 3, IAC, 0x01, 4, IAC, SE, 5, IAC, 249, 6}, {}, {1, 2, 3, 4, 5, 6}, {}, false},
        {"unknown options refused once per request",
         {IAC, DO, 24, IAC, WILL, 31, IAC, DONT, 24, IAC, WONT, 31}, {}, {}, {IAC, WONT, 24, IAC, DONT, 31}, false},
        {"answers to our own requests owe nothing",
         {IAC, DO, OPT_COM_PORT, IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA},
         {}, {}, {}, false},
        {"a repeated agreement is not answered (no loop)",
         {IAC, DO, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, WILL, OPT_SGA}, {}, {}, {}, false},
        {"the server's echo offer is refused", {IAC, WILL, 1, IAC, DONT, 1}, {}, {}, {IAC, DONT, 1}, false},
        {"withdrawn binary is confirmed",
         {IAC, WILL, OPT_BINARY, IAC, WONT, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, DONT, OPT_BINARY}, {}, {},
         {IAC, DONT, OPT_BINARY, IAC, WONT, OPT_BINARY}, false},
        {"line state between data, cut inside",
         cat({{9}, com_port_linestate, {10}}), {3, 6}, {9, 10}, {}, false},
        {"subnegotiation of another option is read past",
         {1, IAC, SB, 24, 1, 2, 3, IAC, SE, 2}, {}, {1, 2}, {}, false},
        {"empty subnegotiation", {IAC, SB, IAC, SE, 3}, {}, {3}, {}, false},
        {"subnegotiation cut short by a request",
         {IAC, SB, OPT_COM_PORT, 106, IAC, DO, 77, 4}, {}, {4}, {IAC, WONT, 77}, false},
        {"subnegotiation cut short by a doubled-IAC-free command then data",
         {IAC, SB, 24, 1, IAC, NOP, 4, 5}, {}, {4, 5}, {}, false},
        {"huge subnegotiation with its end: read past, data after it kept",
         cat({{IAC, SB, OPT_COM_PORT, 106}, filler(3000, 0x41), {IAC, SE, 0x55}}), {100, 2500}, {0x55}, {}, false},
        {"huge subnegotiation full of doubled IACs",
         cat({{IAC, SB, 24}, filler(2000, IAC), {IAC, SE, 0x66}}), {1001}, {0x66}, {}, false},
        {"subnegotiation that never ends: the stream is broken",
         cat({{0x11, IAC, SB, OPT_COM_PORT}, filler(SB_LIMIT + 10, 0x20), {IAC, SE, 0x77}}), {4, 500}, {0x11}, {},
         true},
    };
}

TEST(TelnetInput, HostileAndBrokenInputTable) {
    for (const auto &tc : input_cases()) {
        // Names the table row in a failure message, since all rows share the same check lines.
        SCOPED_TRACE(tc.what);
        codec c = started();
        EXPECT_EQ(feed(c, tc.input, tc.cuts), tc.data);
        EXPECT_EQ(replies(c), tc.replies);
        EXPECT_EQ(c.failed, tc.failed);
        // The same input one byte per read gives the same.
        codec one = started();
        std::vector<size_t> every;
        // Cuts at 1 to size - 1 make one-byte reads: five input bytes get cuts 1, 2, 3, 4, and
        // feed delivers the fifth as the rest. This splits a row at places its own cuts miss.
        for (size_t i = 1; i < tc.input.size(); ++i) every.push_back(i);
        EXPECT_EQ(feed(one, tc.input, every), tc.data);
        EXPECT_EQ(replies(one), tc.replies);
        EXPECT_EQ(one.failed, tc.failed);
    }
}

TEST(TelnetInput, LineStateBecomesLineErrorsAndOnlyTheErrorBits) {
    codec c = started();
    feed(c, com_port_linestate);
    EXPECT_EQ(c.line_errors, uint32_t{LS_PARITY | LS_FRAMING | LS_OVERRUN});
    // Cleared so that the last check sees just what the second notification sets.
    c.line_errors = 0;
    // Data ready, break, shift register empty, timeout: no line error.
    feed(c, {IAC, SB, OPT_COM_PORT, 106, 0x01 | 0x10 | 0x40 | 0x80, IAC, SE});
    EXPECT_EQ(c.line_errors, 0u);
}

TEST(TelnetInput, SettingAnswersAreRecordedWithTheirValues) {
    // The cuts below fall after the first of the four baud bytes, and between the COM-PORT option
    // and the code 102, so both a value and a header must survive a read boundary.
    codec c = started();
    // Baud 19200 = 0x00004B00; a value holding 0xFF arrives doubled.
    feed(c, {IAC, SB, OPT_COM_PORT, 101, 0, 0, 0x4B, 0, IAC, SE, IAC, SB, OPT_COM_PORT, 102, 7, IAC, SE,
             IAC, SB, OPT_COM_PORT, 103, 3, IAC, SE, IAC, SB, OPT_COM_PORT, 104, 2, IAC, SE},
         {5, 13});
    for (int i = 0; i < ACK_COUNT; ++i) EXPECT_TRUE(c.acked[i]) << i;
    // The value is read high byte first: 0x4B00 is 75 * 256 = 19200.
    EXPECT_EQ(c.ack_value[ACK_BAUD], 19200u);
    EXPECT_EQ(c.ack_value[ACK_DATASIZE], 7u);
    EXPECT_EQ(c.ack_value[ACK_PARITY], 3u);
    EXPECT_EQ(c.ack_value[ACK_STOPSIZE], 2u);

    codec d = started();
    feed(d, {IAC, SB, OPT_COM_PORT, 101, 0, 0, IAC, IAC, IAC, IAC, IAC, SE});
    // The two doubled pairs shrink to one 0xFF apiece, leaving the four bytes 0 0 FF FF. The fifth
    // IAC belongs to the closing IAC SE.
    EXPECT_EQ(d.ack_value[ACK_BAUD], 0xFFFFu);
    // Too short, or cut: not taken as an answer.
    codec e = started();
    // Two value bytes where a baud rate needs four.
    feed(e, {IAC, SB, OPT_COM_PORT, 101, 0, 0, IAC, SE});
    // Forty value bytes where one is due. The first, 8, would pass for a data size by itself, so
    // the length has to decide.
    feed(e, cat({{IAC, SB, OPT_COM_PORT, 102}, filler(40, 8), {IAC, SE}}));
    EXPECT_FALSE(e.acked[ACK_BAUD]);
    EXPECT_FALSE(e.acked[ACK_DATASIZE]);
}

TEST(TelnetNegotiation, ComPortAcceptedOrRefused) {
    codec c = started();
    // Having sent the offer is not enough; acceptance needs the other side's DO.
    EXPECT_FALSE(com_port_accepted(c));
    feed(c, {IAC, DO, OPT_COM_PORT});
    EXPECT_TRUE(com_port_accepted(c));
    EXPECT_FALSE(c.com_port_refused);

    codec r = started();
    feed(r, {IAC, DONT, OPT_COM_PORT});
    EXPECT_FALSE(com_port_accepted(r));
    EXPECT_TRUE(r.com_port_refused);
    EXPECT_TRUE(replies(r).empty()) << "a refusal of our own request is not answered";
}

TEST(TelnetNegotiation, OpeningRequestsAndTheirRoom) {
    codec c{};
    reset(c);
    uint8_t out[32];
    // The opening is five requests of three bytes, so 14 is one short. The call must write nothing
    // and also not note the requests as sent, or the next call on the same codec would not return
    // all 15 bytes.
    EXPECT_EQ(start(c, out, 14), 0u);
    const size_t n = start(c, out, sizeof out);
    EXPECT_EQ(bytes(out, out + n), (bytes{IAC, WILL, OPT_COM_PORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY,
                                          IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}));
}

TEST(TelnetNegotiation, AFloodOfRequestsFillsTheRepliesNoFurther) {
    codec c = started();
    bytes flood;
    // Cuts 1, 2 and 3 split the first four-byte group at its inner positions; 517 = 4 * 129 + 1
    // falls right after the IAC of a later one.
    for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), {IAC, DO, 99, 0x42});
    const bytes data = feed(c, flood, {1, 2, 3, 517});
    // A full reply buffer must not hold up or drop line data.
    EXPECT_EQ(data, filler(1000, 0x42));
    EXPECT_LE(c.reply_len, REPLY_MAX);
    // A reply is IAC, verb, option. Storing part of one would make the peer read the following
    // bytes as its missing end.
    EXPECT_EQ(c.reply_len % 3, 0u) << "only whole replies are kept";
}

TEST(TelnetInput, NothingIsDecodedAfterTheStreamBroke) {
    codec c = started();
    feed(c, cat({{IAC, SB, 24}, filler(SB_LIMIT + 1, 1)}));
    // Stops here on failure, because the next check says something only about a codec that has
    // already failed.
    ASSERT_TRUE(c.failed);
    EXPECT_TRUE(feed(c, {1, 2, 3}).empty());
}

TEST(TelnetInput, RandomInputNeverGrowsAndNeverBreaksTheParser) {
    // The fixed seed and plain modulo give the same input on each run and with any standard
    // library, so a failing round can be repeated.
    std::mt19937 rng(2217);
    for (int round = 0; round < 300; ++round) {
        codec c = started();
        bytes input(rng() % 3000);
        // Telnet-heavy noise: many IAC, verbs and SB/SE.
        const uint8_t pick[] = {IAC, SB, SE, WILL, WONT, DO, DONT, OPT_COM_PORT, 106, 101, 0, 0x10};
        for (auto &b : input) b = rng() % 2 ? pick[rng() % sizeof pick] : static_cast<uint8_t>(rng());
        std::vector<size_t> cuts;
        // The first cut may be 0, which also tries an empty read. Steps of 1 to 200 keep the cuts
        // ascending, as feed requires.
        for (size_t at = rng() % 50; at < input.size(); at += 1 + rng() % 200) cuts.push_back(at);
        const bytes data = feed(c, input, cuts);
        EXPECT_LE(data.size(), input.size());
        EXPECT_LE(c.reply_len, REPLY_MAX);
        // However long a subnegotiation runs, the stored part stays bounded.
        EXPECT_LE(c.sb_len, SB_KEEP);
    }
}

TEST(TelnetOutput, DataRoundTripsThroughEncodeAndDecode) {
    std::mt19937 rng(854);
    for (int round = 0; round < 200; ++round) {
        bytes data(1 + rng() % 4000);
        // About a quarter of the bytes are forced to IAC, so doubled pairs are frequent and some
        // get split by the cuts.
        for (auto &b : data) b = rng() % 4 ? static_cast<uint8_t>(rng()) : IAC;
        // Room for the worst case, data made up entirely of IAC; that is why all of it must be
        // taken in one call.
        bytes wire(2 * data.size());
        size_t taken = 0;
        wire.resize(encode(data.data(), data.size(), wire.data(), wire.size(), &taken));
        ASSERT_EQ(taken, data.size());
        std::vector<size_t> cuts;
        for (size_t at = 1 + rng() % 7; at < wire.size(); at += 1 + rng() % 300) cuts.push_back(at);
        codec c = started();
        EXPECT_EQ(feed(c, wire, cuts), data);
    }
}

TEST(TelnetOutput, EncodeStopsBeforeADoubledIacThatDoesNotFit) {
    const uint8_t in[] = {1, IAC, 2};
    uint8_t out[8];
    size_t taken = 0;
    // Room for two: the 1 fits, but the IAC needs two places and one is left. The return value
    // counts bytes written and `taken` counts input consumed, so a caller can go on from in +
    // taken.
    EXPECT_EQ(encode(in, 3, out, 2, &taken), 1u);
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(encode(in, 3, out, 3, &taken), 3u);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(bytes(out, out + 3), (bytes{1, IAC, IAC}));
    EXPECT_EQ(encode(in, 3, out, sizeof out, &taken), 4u);
    EXPECT_EQ(taken, 3u);
}

TEST(TelnetOutput, CommandsAreFramedAndTheirValuesEscaped) {
    // The longest case is a 32-bit value of four 0xFF bytes: 4 header bytes, 8 value bytes and 2
    // closing bytes, 14 in all.
    uint8_t out[16];
    size_t n = command_u32(CPO_SET_BAUDRATE, 9600, out);
    EXPECT_EQ(bytes(out, out + n), (bytes{IAC, SB, OPT_COM_PORT, 1, 0, 0, 0x25, 0x80, IAC, SE}));
    n = command_u32(CPO_SET_BAUDRATE, 0x00FF00FFu, out);
    EXPECT_EQ(bytes(out, out + n), (bytes{IAC, SB, OPT_COM_PORT, 1, 0, IAC, IAC, 0, IAC, IAC, IAC, SE}));
    n = command_u8(CPO_SET_CONTROL, CPO_CONTROL_RTS_OFF, out);
    EXPECT_EQ(bytes(out, out + n), (bytes{IAC, SB, OPT_COM_PORT, 5, 12, IAC, SE}));
}

}  // namespace
}  // namespace tvk::telnet

namespace tvk::telnet {
namespace {

// Passes what one side owes to the other until both are quiet; returns the
// number of rounds (a negotiation loop would never be quiet).
int converse(codec &a, codec &b, int max_rounds = 20) {
    for (int round = 1; round <= max_rounds; ++round) {
        // Quiet is tested before the exchange, so one exchange followed by silence returns 2.
        if (a.reply_len == 0 && b.reply_len == 0) return round;
        // Both queues are emptied before either side is fed, so the messages cross as on a real
        // link and answers wait for the next round.
        const bytes from_a = replies(a), from_b = replies(b);
        EXPECT_TRUE(feed(b, from_a).empty());
        EXPECT_TRUE(feed(a, from_b).empty());
    }
    return max_rounds + 1;
}

TEST(TelnetServer, ClientAndServerAgreeOnEveryOptionAndFallQuiet) {
    codec client{}, server{};
    reset(client, role::client);
    reset(server, role::server);
    // Both ask at once, as a listening station and a host do.
    uint8_t out_c[32], out_s[32];
    const size_t nc = start(client, out_c, sizeof out_c);
    const size_t ns = start(server, out_s, sizeof out_s);
    EXPECT_EQ(ns, 12u) << "the server does not offer the COM-PORT-OPTION";
    EXPECT_TRUE(feed(server, bytes(out_c, out_c + nc)).empty());
    EXPECT_TRUE(feed(client, bytes(out_s, out_s + ns)).empty());
    // At most two exchanges of replies may follow the crossed openings.
    EXPECT_LE(converse(client, server), 3);
    EXPECT_TRUE(com_port_accepted(client));
    EXPECT_TRUE(com_port_accepted(server));
    // A server that answers before it asks: asks nothing already agreed.
    codec late{};
    reset(late, role::server);
    feed(late, bytes(out_c, out_c + nc));
    replies(late);
    // The client's requests have already settled the options, so asking again would be redundant.
    EXPECT_EQ(start(late, out_s, sizeof out_s), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(client.local[i], codec::opt::yes);
        EXPECT_EQ(client.remote[i], codec::opt::yes);
        EXPECT_EQ(server.local[i], codec::opt::yes);
        EXPECT_EQ(server.remote[i], codec::opt::yes);
    }
}

TEST(TelnetServer, TakesTheSettingsRtsAndPurgesAndAnswersWithTheirValues) {
    codec client{}, server{};
    reset(client, role::client);
    reset(server, role::server);
    bytes wire;
    uint8_t b[16];
    // The command is written into b before insert copies it, and its returned length marks the end
    // of the range. The same buffer can therefore serve each command.
    wire.insert(wire.end(), b, b + command_u32(CPO_SET_BAUDRATE, 19200, b));
    wire.insert(wire.end(), b, b + command_u8(CPO_SET_DATASIZE, 8, b));
    wire.insert(wire.end(), b, b + command_u8(CPO_SET_PARITY, CPO_PARITY_EVEN, b));
    wire.insert(wire.end(), b, b + command_u8(CPO_SET_STOPSIZE, CPO_STOP_2, b));
    wire.insert(wire.end(), b, b + command_u8(CPO_SET_CONTROL, CPO_CONTROL_RTS_ON, b));
    wire.insert(wire.end(), b, b + command_u8(CPO_PURGE_DATA, CPO_PURGE_BOTH, b));
    wire.insert(wire.end(), b, b + command_u32(CPO_SET_BAUDRATE, 0, b));  // a query
    wire.push_back(0x42);
    // The first command is 10 bytes long: cut 3 falls inside its header, while 11 and 12 fall
    // after the IAC and the SB of the second. Only the trailing 0x42 is line data.
    EXPECT_EQ(feed(server, wire, {3, 11, 12}), bytes{0x42});
    // The final command carried baud 0, which asks for the rate and must not overwrite it.
    EXPECT_EQ(server.ack_value[ACK_BAUD], 19200u);
    EXPECT_EQ(server.ack_value[ACK_DATASIZE], 8u);
    EXPECT_EQ(server.ack_value[ACK_PARITY], uint32_t{CPO_PARITY_EVEN});
    EXPECT_EQ(server.ack_value[ACK_STOPSIZE], uint32_t{CPO_STOP_2});
    EXPECT_EQ(server.rts, 1);
    EXPECT_EQ(server.purges, 1u);
    // The client reads the answers as answers; the query came back with 19200.
    feed(client, replies(server));
    EXPECT_TRUE(client.acked[ACK_BAUD]);
    // The answer to the query arrives last, so a server that echoed its 0 would leave 0 here.
    EXPECT_EQ(client.ack_value[ACK_BAUD], 19200u);
    EXPECT_EQ(client.ack_value[ACK_PARITY], uint32_t{CPO_PARITY_EVEN});
    // Answers arriving at a server are no commands.
    codec other{};
    reset(other, role::server);
    feed(other, {IAC, SB, OPT_COM_PORT, 101, 0, 0, 0x25, 0x80, IAC, SE});
    // Code 101 is the one a client records as a baud answer; in the server role it must neither
    // change the settings nor draw a reply.
    EXPECT_FALSE(other.acked[ACK_BAUD]);
    EXPECT_EQ(other.reply_len, 0u);
}

}  // namespace
}  // namespace tvk::telnet
