// Names of the parity and stop-bit codes of line_params. Apart from
// port_backend.h: winbase.h defines PARITY_NONE and friends as macros, so a
// file that includes <windows.h> includes this one before it or not at all.
#pragma once

#include <cstdint>

namespace tvk {

constexpr uint32_t PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2;
constexpr uint32_t ONE_STOP_BIT = 0, TWO_STOP_BITS = 2;

}  // namespace tvk
