// The fields of a Win32 device control block that the open sets, as a
// template: it works on the DCB and on any struct with the same field names,
// so the portable tests check it too.
#pragma once

#include <cstdint>

#include "platform/line_codes.h"
#include "platform/port_backend.h"

namespace tvk {

// Changes exactly the fields of a device control block that the open sets,
// leaving every other field (the flow-control characters, reserved fields)
// as the driver reported it.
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

}  // namespace tvk
