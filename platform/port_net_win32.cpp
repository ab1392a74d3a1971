// Win32: the DLL's ports are "com1".."com4" by name, and its exports carry
// no device name, so a network line cannot be named through the DLL. The
// network backend is a POSIX one; see the README, "Lines on the network".
#include "port/port.h"
#include "port/settings.h"

namespace tvk {

const port_backend *network_backend() { return nullptr; }

const char *platform_device_name(int port_index) {
    return port_index >= 0 && port_index <= 3 ? port_name_table[port_index] : nullptr;
}

}  // namespace tvk
