// The transfers' part of a line: its reset.
#include "transfer/records.h"

#include "line.h"

namespace tvk {

void transfer_reset(line &ln) {
    transfer_part &t = ln.transfer;
    // Files a transfer left open are closed, not forgotten.
    reader_close(t.reader.file);
    reader_close(t.map_file);
    if (fs::is_open(t.receive.temp)) t.fs->close(t.receive.temp);
    if (fs::is_open(t.receive.dir)) t.fs->close_directory(t.receive.dir);
    t.fs->search_close(t.receive.sweep);
    t = transfer_part{};
}

}  // namespace tvk
