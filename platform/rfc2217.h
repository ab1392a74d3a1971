// Telnet (RFC 854/855) with the COM-PORT-OPTION (RFC 2217), as the client
// side of a network serial line: a codec without I/O. Bytes read from the
// connection go in, line data and the replies owed to the server come out;
// line data to send goes in, the bytes for the connection come out. The
// network backend owns the socket and moves the bytes.
//
// What the client asks for at the start: WILL COM-PORT-OPTION, and binary
// transmission and suppressed go-ahead both ways (the line carries 8-bit
// frames, never text). Options other than these are refused (WONT / DONT),
// as Telnet expects. A request for a state already in force gets no answer,
// so two sides cannot talk each other into a loop.
//
// Hostile or broken input is bounded: a subnegotiation keeps at most
// SB_KEEP bytes; one that goes on past SB_LIMIT bytes without its IAC SE
// ends the stream as broken (`failed`), since the server is no longer
// speaking Telnet. Replies that do not fit their buffer are dropped (only a
// flood of requests can fill it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk::telnet {

// Telnet commands.
constexpr uint8_t SE = 240, NOP = 241, DM = 242, SB = 250, WILL = 251, WONT = 252, DO = 253,
                  DONT = 254, IAC = 255;
// Options.
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server; the server's answer to each
// carries the same command plus SERVER_OFFSET.
constexpr uint8_t CPO_SIGNATURE = 0, CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2, CPO_SET_PARITY = 3,
                  CPO_SET_STOPSIZE = 4, CPO_SET_CONTROL = 5, CPO_NOTIFY_LINESTATE = 6,
                  CPO_NOTIFY_MODEMSTATE = 7, CPO_FLOW_SUSPEND = 8, CPO_FLOW_RESUME = 9,
                  CPO_SET_LINESTATE_MASK = 10, CPO_SET_MODEMSTATE_MASK = 11, CPO_PURGE_DATA = 12;
constexpr uint8_t SERVER_OFFSET = 100;

// Values of the commands.
constexpr uint8_t CPO_PARITY_NONE = 1, CPO_PARITY_ODD = 2, CPO_PARITY_EVEN = 3;
constexpr uint8_t CPO_STOP_1 = 1, CPO_STOP_2 = 2;
constexpr uint8_t CPO_CONTROL_NO_FLOW = 1, CPO_CONTROL_DTR_ON = 8, CPO_CONTROL_DTR_OFF = 9,
                  CPO_CONTROL_RTS_ON = 11, CPO_CONTROL_RTS_OFF = 12;
constexpr uint8_t CPO_PURGE_RX = 1, CPO_PURGE_TX = 2, CPO_PURGE_BOTH = 3;  // the server's buffers
// NOTIFY-LINESTATE bits.
constexpr uint8_t LS_OVERRUN = 2, LS_PARITY = 4, LS_FRAMING = 8;

constexpr size_t SB_KEEP = 16;     // enough for every COM-PORT-OPTION answer
constexpr size_t SB_LIMIT = 4096;  // a subnegotiation longer than this is a broken stream
constexpr size_t REPLY_MAX = 256;

// The server's answers that the open waits for, each with its value (on
// the server side: the settings the client asked for).
enum ack_index : uint8_t { ACK_BAUD, ACK_DATASIZE, ACK_PARITY, ACK_STOPSIZE, ACK_COUNT };

// Which end of the connection the codec speaks for. The client offers the
// COM-PORT-OPTION and sends the commands; the server (a device server, or
// the station emulator listening on TCP) takes the option, applies the
// commands and answers each with its value.
enum class role : uint8_t { client, server };

struct codec {
    role side;
    // Negotiation state of one option on one side.
    enum class opt : uint8_t { no, asked, yes };
    opt local[3];   // our WILL: binary, sga, com-port (the client's only)
    opt remote[3];  // their WILL: binary, sga, com-port (the server takes it)
    bool com_port_refused;  // the server said DONT COM-PORT-OPTION

    // Input parser.
    enum class in_state : uint8_t { data, iac, will, wont, do_, dont, sb, sb_iac };
    in_state state;
    uint8_t sb_option;
    bool sb_has_option;
    uint8_t sb_buf[SB_KEEP];
    size_t sb_len;   // bytes kept
    size_t sb_seen;  // bytes of the subnegotiation so far
    bool sb_cut;     // longer than SB_KEEP: read past, not interpreted
    bool failed;     // the stream is broken; nothing more is decoded

    // What the server told.
    uint32_t line_errors;   // NOTIFY-LINESTATE as LS_* bits, since the last take
    bool acked[ACK_COUNT];  // an answer arrived (since the last clear)
    uint32_t ack_value[ACK_COUNT];
    // Server side: the client's modem-control and purge requests.
    int8_t rts;            // -1 never set, else 0 / 1
    uint32_t purges;       // PURGE-DATA requests seen

    // Replies owed to the server, in order; the backend sends them.
    uint8_t reply[REPLY_MAX];
    size_t reply_len;
};

void reset(codec &c, role side = role::client);

// The opening requests: WILL COM-PORT-OPTION (client only), WILL/DO BINARY,
// WILL/DO SGA; writes into out (at least 15 bytes) and returns the count.
size_t start(codec &c, uint8_t *out, size_t cap);

// Decodes `count` bytes from the connection. Line data goes to `data`
// (which must hold `count` bytes: data never grows); replies are appended
// to c.reply. Returns the number of data bytes. State carries over between
// calls, so a command split across reads is taken whole.
size_t decode(codec &c, const uint8_t *in, size_t count, uint8_t *data);

// Line data for the connection: every IAC doubled. Encodes from `in` as long
// as the result fits into `cap` bytes; *taken tells how many input bytes
// were encoded. Returns the bytes written to out.
size_t encode(const uint8_t *in, size_t count, uint8_t *out, size_t cap, size_t *taken);

// One COM-PORT-OPTION command: IAC SB 44 cmd value... IAC SE, the value's
// IACs doubled. `out` must hold 6 + 2 * len bytes. Returns the count.
size_t command(uint8_t cmd, const uint8_t *value, size_t len, uint8_t *out);
size_t command_u8(uint8_t cmd, uint8_t value, uint8_t *out);
size_t command_u32(uint8_t cmd, uint32_t value, uint8_t *out);  // most significant byte first

// Client: the server took the option. Server: the client offered it.
inline bool com_port_accepted(const codec &c) {
    return (c.side == role::client ? c.local[2] : c.remote[2]) == codec::opt::yes;
}

}  // namespace tvk::telnet
