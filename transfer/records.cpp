// The static records of the running file transfers.
#include "transfer/records.h"

namespace tvk {

transfer_record the_transfer{};

void transfer_reset() { the_transfer = transfer_record{}; }

}  // namespace tvk
