// The POSIX platform's stand-ins for what Windows provides: the device each
// port name opens and the message procedure that plays the window.
#pragma once

#include <cstdint>

#include "platform/messages.h"
#include "platform/result.h"
#include "tarvik32.h"

namespace tvk {

// Device path of "com1".."com4" (index 0..3); RESULT_BAD_ARGUMENT for an
// index out of range or a path of 256 bytes or more (nothing changed).
result set_port_device(int32_t port_index, const char *device_path);

void set_message_proc(message_sink &sink, tvk_msgproc proc);
// A handle line's progress callback, in place of a message procedure.
void set_progress_proc(message_sink &sink, tvk_progress_proc proc, void *user);
// Delivers every queued message, including those posted meanwhile; how many.
int32_t deliver_messages(message_sink &sink);

}  // namespace tvk
