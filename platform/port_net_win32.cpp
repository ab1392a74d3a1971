// Win32: the DLL's ports are "com1".."com4" by name, and its exports carry
// no device name, so a network line cannot be named through the DLL. The
// network backend is a POSIX one; see the README, "Lines on the network".
#include "platform/port_backend.h"

namespace tvk {

const port_backend *network_backend() { return nullptr; }

}  // namespace tvk
