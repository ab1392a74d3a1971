// Letter case and name rules of the file names the transfers handle.
#pragma once

#include <cstddef>

namespace tvk {

// ASCII upper case; every other byte as it is.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first len bytes of text equal word without regard to ASCII letter case;
// text need not be NUL-terminated.
bool equals_nocase(const char *text, size_t len, const char *word);

// A device name of the Win32 file system (CON, PRN, AUX, NUL, COM1..COM9,
// LPT1..LPT9), with or without an extension, in any letter case.
bool is_device_name(const char *name);

}  // namespace tvk
