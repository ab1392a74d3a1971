// The caller's line settings: range check, the line parameters and timeouts
// derived from them, and the device-control-block fields the open sets.
// Plain functions, so each platform applies the same derivation.
#pragma once

#include <cstdint>

#include "port/port.h"
#include "tarvik32.h"

struct termios;

namespace tvk {

constexpr const char *port_name_table[4] = {"com1", "com2", "com3", "com4"};
constexpr uint32_t baud_table[5] = {1200, 2400, 4800, 9600, 19200};
constexpr uint32_t data_bits_table[2] = {8, 7};
// Indexed by stop_bits - 1: one stop bit is line code 0, two stop bits code 2.
constexpr uint32_t stop_bits_table[2] = {0, 2};

constexpr uint32_t PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2;
constexpr uint32_t ONE_STOP_BIT = 0, TWO_STOP_BITS = 2;

// Index (0..6, record order) of the first field out of range, or -1 when
// fields 1 to 7 are all valid. Ranges are inclusive and signed.
int settings_first_bad_field(const tvk_comprm &s);
inline bool settings_valid(const tvk_comprm &s) { return settings_first_bad_field(s) < 0; }

// Only for a record that passed settings_valid.
line_params derive_line(const tvk_comprm &s);
void fill_port_record(port_record &port, const tvk_comprm &s);
// reserved1/reserved2 greater than 16 (signed) become 0.
void rewrite_reserved(tvk_comprm &s);

// Changes exactly the fields of a device control block that the open sets,
// leaving every other field (the flow-control characters, reserved fields)
// as the driver reported it. Works on the Win32 DCB and on any struct with
// the same field names.
template <typename Dcb>
void set_dcb_fields(Dcb &d, const line_params &line) {
    d.BaudRate = line.baud_rate;
    d.fBinary = 1;
    d.fParity = 1;  // also with no parity
    d.fOutxCtsFlow = 0;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = 1;  // DTR_CONTROL_ENABLE: asserted while open
    d.fDsrSensitivity = 0;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 0;
    d.fInX = 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl = 1;  // RTS_CONTROL_ENABLE: raised when applied, then switched by the library
    d.fAbortOnError = 0;
    d.XonLim = 0;
    d.XoffLim = 256;
    d.ByteSize = static_cast<uint8_t>(line.data_bits);
    d.Parity = static_cast<uint8_t>(line.parity);      // NOPARITY 0, ODDPARITY 1, EVENPARITY 2
    d.StopBits = static_cast<uint8_t>(line.stop_bits);  // ONESTOPBIT 0, TWOSTOPBITS 2
}

#if !defined(_WIN32)
// termios form of the line: speed, CS7/CS8, PARENB/PARODD, CSTOPB, raw,
// no flow control, CLOCAL|CREAD. Changes `t` in place (start from the
// device's current state); false for a speed termios has no code for.
bool termios_from_line(const line_params &line, struct termios &t);
// True when the device took the character format and speed of `want`.
bool termios_same_line(const struct termios &want, const struct termios &got);
#endif

}  // namespace tvk
