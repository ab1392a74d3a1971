// At start, before any line runs: the folders and the journal made to agree
// after whatever ended the last run. A whole file left in a .receiving
// folder is journaled and moved into the inbox (never received twice: the
// station may offer it again, see collect.h); a move the journal had begun
// is finished; the library's temporary files of a receive cut off are
// removed; every file left in a .sending folder goes where its journal row
// says (sent/, failed/ when it is in doubt, back to the outbox when its last
// block had not left); an upload cut off is removed.
#pragma once

#include "tools/collector/context.h"

namespace tvk::collector {

struct reconcile_report {
    int received_recovered = 0;  // whole files journaled from .receiving
    int sends_settled = 0;       // rows of .sending settled
    int uploads_removed = 0;
};

reconcile_report reconcile(context &ctx);

}  // namespace tvk::collector
