// Line reader for text files opened in binary mode (map files, S-record
// files, the configuration file).
#pragma once

#include <cstdio>

namespace tvk {

// Reads one line of at most len bytes into buffer, which holds len + 1 bytes.
// A line ending CR LF comes back as LF NUL, a line ending LF as LF NUL; the
// file is left at the start of the next line. A line longer than len comes
// back in pieces of len bytes without a terminator, as does a last line
// without a line feed; at the end of the file the buffer is left unchanged.
// Returns 0, or -1 on a read or seek error.
int read_text_line(std::FILE *file, char *buffer, int len);

// read_text_line that also tells how many file bytes the line took.
int read_line_counted(std::FILE *file, char *buffer, int len, long *consumed);

// 1 at the end of the file (position equals length), 0 before it, -1 when
// position or length cannot be read.
int end_state(std::FILE *file);

}  // namespace tvk
