// The platform services besides the serial port: the memory of the record
// pool, the caller's window messages, and the load entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/messages.h"

namespace tvk {

// Memory for the record pool, taken once at load and given back at unload:
// LocalAlloc(LPTR)/LocalFree on Win32, calloc/free elsewhere. Zeroed; nullptr
// when none can be had.
void *pool_alloc_zeroed(size_t size);
void pool_free(void *block);  // nullptr is allowed

// The thread's window messages (Win32) or a line's queued progress messages
// delivered to its message procedure or callback (POSIX).
void pump_messages(message_sink &sink);
// Posts one message to a window; the outcome is not reported.
void post_window_message(message_sink &sink, uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam);
// A call begins on the line: its first pump looks at the queue whatever an
// earlier pump saw (Win32, platform/pump_memo.h).
void messages_call_begins(message_sink &sink);
// Messages still queued dropped, no message procedure or callback (POSIX);
// nothing on Win32, where the queue is the thread's own.
void messages_reset(message_sink &sink);

// The library's load and unload steps (load.cpp), run by the platform's load
// entry (DllMain, or a constructor of the shared library).
void library_load();
void library_unload();
// Defined beside the load entry. The API layer refers to it, so a program
// linked against the static library takes the load entry in with whatever
// export it calls.
extern const int load_entry_present;

}  // namespace tvk
