// The POSIX platform's stand-ins for what Windows provides: the device each
// port name opens and the message procedure that plays the window.
#pragma once

#include <cstdint>

#include "tarvik32.h"

namespace tvk {

// Device path of "com1".."com4" (index 0..3); false for an index out of range
// or a path of 256 bytes or more (nothing changed).
bool set_port_device(int32_t port_index, const char *device_path);

void set_message_proc(tvk_msgproc proc);
// Delivers every queued message, including those posted meanwhile; how many.
int32_t deliver_messages();

}  // namespace tvk
