// The static records of the running file transfers.
#include "transfer/records.h"

namespace tvk {

transfer_record the_transfer{};

void transfer_reset() {
    // Files a transfer left open are closed, not forgotten.
    reader_close(the_transfer.reader.file);
    reader_close(the_transfer.map_file);
    if (fs::is_open(the_transfer.receive.temp)) fs::close(the_transfer.receive.temp);
    the_transfer = transfer_record{};
}

}  // namespace tvk
