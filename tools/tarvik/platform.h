// What differs between the Linux and the Win32 tool. Defined in the
// platform files (*_posix.cpp, *_win32.cpp), the only ones that see the OS.
#pragma once

#include <string>
#include <vector>

#include "tools/tarvik/files.h"
#include "tools/tarvik/options.h"

namespace tvk::tool {

// ---- port (port_*.cpp) ----
struct port_info {
    int index = 0;       // com1..com4 as 0..3
    std::string device;  // what is actually opened
    bool by_path = false;  // a device path (or network line) given to "com1"
    bool network = false;  // a line on the network (tcp://, rfc2217://)
};
// The port of --port; throws usage_error for one the platform cannot open.
port_info resolve_port(const std::string &port);
// Points the port index at the device where the platform needs it (POSIX: tvk_setportdev).
void select_device(const port_info &p);
// Why tvk_open said -1, as far as the platform tells.
std::string open_failure_reason(const options &o, const port_info &p);

// ---- console and messages (console_*.cpp) ----
bool stderr_is_terminal();
// The escape that clears the rest of a terminal line, or "" where the console has none.
const char *line_clear();
// Ctrl-C / SIGTERM ask the running exchange to stop (stop_requested()).
void install_stop_handler();
// Routes the library's progress messages to on_progress().
void setup_progress_sink();
// Delivers what the library left queued after a call.
void pump_after_call();

// ---- files (files_*.cpp) ----
// The pattern as the library's search takes it (Windows: '/' written as '\\').
std::string library_pattern(const std::string &pattern);
// Why this process cannot create a file in `dir` (empty: it can).
std::string directory_write_problem(const std::string &dir);
// This process may write the existing file at `path`.
bool file_writable(const std::string &path);
// Why a file in `dir` cannot grow, where the system can tell (a file-size
// limit of the process, a full disk); empty otherwise.
std::string write_limit_problem(const std::string &dir);
// A name the system keeps for a device (Windows: CON, NUL, COM1, ...).
bool is_reserved_device_name(const std::string &name);

}  // namespace tvk::tool
