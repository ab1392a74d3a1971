// The Telnet / COM-PORT-OPTION codec: option negotiation, the input parser
// and the command builders. No I/O; see rfc2217.h.
#include "platform/rfc2217.h"

#include <cstring>

#include "platform/byte_order.h"

namespace tvk::telnet {
namespace {

using opt = codec::opt;

// The options each side takes, by where their state lives. COM-PORT-OPTION
// is offered by the client and taken by the server.
int option_slot(uint8_t option, bool com_port_here) {
    switch (option) {
    case OPT_BINARY: return 0;
    case OPT_SGA: return 1;
    case OPT_COM_PORT: return com_port_here ? 2 : -1;
    default: return -1;
    }
}
int local_slot(const codec &c, uint8_t option) { return option_slot(option, c.side == role::client); }
int remote_slot(const codec &c, uint8_t option) { return option_slot(option, c.side == role::server); }

void owe(codec &c, const uint8_t *bytes, size_t n) {
    if (c.reply_len + n > REPLY_MAX) return;  // only a flood of requests gets here
    memcpy(c.reply + c.reply_len, bytes, n);
    c.reply_len += n;
}
void owe_verb(codec &c, uint8_t verb, uint8_t option) {
    const uint8_t b[3] = {IAC, verb, option};
    owe(c, b, 3);
}

// The server asks us to do (DO) or stop (DONT) an option of ours.
void on_do(codec &c, uint8_t option, bool enable) {
    const int slot = local_slot(c, option);
    if (slot < 0) {
        if (enable) owe_verb(c, WONT, option);  // refused; DONT for an unknown option is already so
        return;
    }
    opt &s = c.local[slot];
    if (enable) {
        if (s == opt::no) owe_verb(c, WILL, option);
        s = opt::yes;
    } else {
        if (s == opt::yes) owe_verb(c, WONT, option);
        if (s != opt::no && option == OPT_COM_PORT) c.com_port_refused = true;
        s = opt::no;
    }
}

// The server offers (WILL) or withdraws (WONT) an option of its own.
void on_will(codec &c, uint8_t option, bool enable) {
    const int slot = remote_slot(c, option);
    if (slot < 0) {
        if (enable) owe_verb(c, DONT, option);
        return;
    }
    opt &s = c.remote[slot];
    if (enable) {
        if (s == opt::no) owe_verb(c, DO, option);
        s = opt::yes;
    } else {
        if (s == opt::yes) owe_verb(c, DONT, option);
        s = opt::no;
    }
}

// The answer slot of a one-byte line setting (SET-DATASIZE, SET-PARITY,
// SET-STOPSIZE, in that order).
ack_index byte_setting_slot(uint8_t cmd) {
    return static_cast<ack_index>(ACK_DATASIZE + (cmd - CPO_SET_DATASIZE));
}

uint32_t line_bits(uint8_t state) {
    return state & (LS_OVERRUN | LS_PARITY | LS_FRAMING);
}

// Server side: a client's command is taken and answered with its value
// (a value of 0 asks for the current one).
void on_client_command(codec &c, uint8_t cmd, const uint8_t *v, size_t n) {
    auto take = [&](ack_index i, uint32_t value) {
        if (value != 0) {
            c.acked[i] = true;
            c.ack_value[i] = value;
        }
        return c.ack_value[i];
    };
    uint8_t answer[6 + 8];
    const uint8_t reply_cmd = static_cast<uint8_t>(cmd + SERVER_OFFSET);
    switch (cmd) {
    case CPO_SET_BAUDRATE:
        if (n >= 4) owe(c, answer, command_u32(reply_cmd, take(ACK_BAUD, get_be32(v)), answer));
        break;
    case CPO_SET_DATASIZE:
    case CPO_SET_PARITY:
    case CPO_SET_STOPSIZE:
        if (n >= 1) {
            const auto value = static_cast<uint8_t>(take(byte_setting_slot(cmd), v[0]));
            owe(c, answer, command_u8(reply_cmd, value, answer));
        }
        break;
    case CPO_SET_CONTROL:
        if (n >= 1 && (v[0] == CPO_CONTROL_RTS_ON || v[0] == CPO_CONTROL_RTS_OFF)) c.rts = v[0] == CPO_CONTROL_RTS_ON;
        if (n >= 1) owe(c, answer, command_u8(reply_cmd, v[0], answer));
        break;
    case CPO_PURGE_DATA:
        if (n >= 1) {
            ++c.purges;
            owe(c, answer, command_u8(reply_cmd, v[0], answer));
        }
        break;
    default:  // masks, flow control, signature: nothing this server keeps
        break;
    }
}

// A whole subnegotiation, IAC SE seen. Only COM-PORT-OPTION commands (on
// the server side) and their answers (on the client side) mean anything;
// the rest is read past.
void on_subnegotiation(codec &c) {
    if (!c.sb_has_option || c.sb_option != OPT_COM_PORT || c.sb_len < 1 || c.sb_cut) return;
    const uint8_t cmd = c.sb_buf[0];
    const uint8_t *v = c.sb_buf + 1;
    const size_t n = c.sb_len - 1;
    if (c.side == role::server) {
        if (cmd < SERVER_OFFSET) on_client_command(c, cmd, v, n);
        return;
    }
    auto ack = [&](ack_index i, uint32_t value) {
        c.acked[i] = true;
        c.ack_value[i] = value;
    };
    switch (cmd) {
    case SERVER_OFFSET + CPO_SET_BAUDRATE:
        if (n >= 4) ack(ACK_BAUD, get_be32(v));
        break;
    case SERVER_OFFSET + CPO_SET_DATASIZE:
    case SERVER_OFFSET + CPO_SET_PARITY:
    case SERVER_OFFSET + CPO_SET_STOPSIZE:
        if (n >= 1) ack(byte_setting_slot(static_cast<uint8_t>(cmd - SERVER_OFFSET)), v[0]);
        break;
    case SERVER_OFFSET + CPO_NOTIFY_LINESTATE:
        if (n >= 1) c.line_errors |= line_bits(v[0]);
        break;
    default:
        // Modem state, flow-control suspend/resume (TCP paces the stream
        // already), mask and purge answers, signatures: nothing to do.
        break;
    }
}

void sb_keep(codec &c, uint8_t b) {
    if (!c.sb_has_option) {
        c.sb_option = b;
        c.sb_has_option = true;
        return;
    }
    if (c.sb_len < SB_KEEP)
        c.sb_buf[c.sb_len++] = b;
    else
        c.sb_cut = true;
}

// The byte after IAC outside a subnegotiation. Returns true for a data byte
// (IAC IAC).
bool on_command(codec &c, uint8_t b) {
    switch (b) {
    case IAC: c.state = codec::in_state::data; return true;
    case WILL: c.state = codec::in_state::will; return false;
    case WONT: c.state = codec::in_state::wont; return false;
    case DO: c.state = codec::in_state::do_; return false;
    case DONT: c.state = codec::in_state::dont; return false;
    case SB:
        c.state = codec::in_state::sb;
        c.sb_has_option = false;
        c.sb_len = 0;
        c.sb_seen = 0;
        c.sb_cut = false;
        return false;
    default:  // NOP, DM, GA, a stray SE, or a command this side has no use for
        c.state = codec::in_state::data;
        return false;
    }
}

}  // namespace

void reset(codec &c, role side) {
    c = codec{};
    c.side = side;
    c.rts = -1;
}

size_t start(codec &c, uint8_t *out, size_t cap) {
    if (cap < 15) return 0;
    size_t n = 0;
    // Asks for each option not yet agreed; one already in force needs no request.
    auto ask = [&](opt &state, uint8_t verb, uint8_t option) {
        if (state != opt::no) return;
        state = opt::asked;
        out[n++] = IAC;
        out[n++] = verb;
        out[n++] = option;
    };
    if (c.side == role::client) ask(c.local[2], WILL, OPT_COM_PORT);
    ask(c.local[0], WILL, OPT_BINARY);
    ask(c.remote[0], DO, OPT_BINARY);
    ask(c.local[1], WILL, OPT_SGA);
    ask(c.remote[1], DO, OPT_SGA);
    return n;
}

size_t decode(codec &c, const uint8_t *in, size_t count, uint8_t *data) {
    using st = codec::in_state;
    size_t n = 0;
    for (size_t i = 0; i < count && !c.failed; ++i) {
        const uint8_t b = in[i];
        switch (c.state) {
        case st::data:
            if (b == IAC)
                c.state = st::iac;
            else
                data[n++] = b;
            break;
        case st::iac:
            if (on_command(c, b)) data[n++] = IAC;
            break;
        case st::will: on_will(c, b, true); c.state = st::data; break;
        case st::wont: on_will(c, b, false); c.state = st::data; break;
        case st::do_: on_do(c, b, true); c.state = st::data; break;
        case st::dont: on_do(c, b, false); c.state = st::data; break;
        case st::sb:
        case st::sb_iac:
            if (++c.sb_seen > SB_LIMIT) {
                c.failed = true;  // no IAC SE in sight: the stream is not Telnet any more
                break;
            }
            if (c.state == st::sb) {
                if (b == IAC)
                    c.state = st::sb_iac;
                else
                    sb_keep(c, b);
            } else if (b == IAC) {
                sb_keep(c, IAC);  // a doubled IAC inside the subnegotiation
                c.state = st::sb;
            } else if (b == SE) {
                on_subnegotiation(c);
                c.state = st::data;
            } else {
                // IAC and a command inside a subnegotiation: the subnegotiation
                // was cut short. Drop it and take the command as it stands.
                if (on_command(c, b)) data[n++] = IAC;
            }
            break;
        }
    }
    return n;
}

size_t encode(const uint8_t *in, size_t count, uint8_t *out, size_t cap, size_t *taken) {
    size_t i = 0, n = 0;
    for (; i < count; ++i) {
        const size_t need = in[i] == IAC ? 2 : 1;
        if (n + need > cap) break;
        out[n++] = in[i];
        if (need == 2) out[n++] = IAC;
    }
    if (taken) *taken = i;
    return n;
}

size_t command(uint8_t cmd, const uint8_t *value, size_t len, uint8_t *out) {
    size_t n = 0;
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = OPT_COM_PORT;
    out[n++] = cmd;
    size_t taken = 0;
    n += encode(value, len, out + n, 2 * len, &taken);
    out[n++] = IAC;
    out[n++] = SE;
    return n;
}

size_t command_u8(uint8_t cmd, uint8_t value, uint8_t *out) { return command(cmd, &value, 1, out); }

size_t command_u32(uint8_t cmd, uint32_t value, uint8_t *out) {
    uint8_t v[4];
    put_be32(value, v);
    return command(cmd, v, 4, out);
}

}  // namespace tvk::telnet
