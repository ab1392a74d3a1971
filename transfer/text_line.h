// Line reader for text files read in binary (map files, S-record files, the
// configuration file), through the file's own read buffer.
#pragma once

#include "transfer/file_reader.h"

namespace tvk {

// Reads one line of at most len bytes into buffer, which holds len + 1 bytes.
// A line ending CR LF comes back as LF NUL, a line ending LF as LF NUL; the
// reader is left at the start of the next line. A line longer than len comes
// back in pieces of len bytes without a terminator, as does a last line
// without a line feed; at the end of the file the buffer is left unchanged.
// *consumed (when given) is the number of file bytes the line took.
// Returns RESULT_OK, or RESULT_FAILED on a read error (a file that ends
// before its length included).
result read_text_line(file_reader &r, char *buffer, int len, long *consumed = nullptr);

}  // namespace tvk
