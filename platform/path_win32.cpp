// Double-byte code page test for the path walks of the send side.
#include <windows.h>

#include "platform/fs.h"

namespace tvk::fs {

bool is_lead_byte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

}  // namespace tvk::fs
