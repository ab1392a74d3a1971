// Sending a station's outbox in one transfer.
//
// The files ready in outbox/<station>/ (regular, not a dot file, unchanged
// for the settle time) are renamed into outbox/<station>/.sending/ and
// journaled (write-ahead: name, size, SHA-256, their order) before anything
// goes on the line. The transfer is one send request announcing them all;
// each file then goes in a call of its own that continues it (the library
// keeps a transfer open between calls while fewer files than announced have
// been handed over), so the library's result for each file is its own:
//
//   sent       its call returned 0: the station acknowledged its last block
//              (also a stop that came after that acknowledgement, which the
//              call's final progress shows)
//   failed     the library refused or failed it for a cause of the file (not
//              readable, not convertible), or line failures used up its
//              attempts; moved to failed/<station>/ with the cause in words
//   in_doubt   the call ended (or the collector died) after the file's last
//              block may have left: the station may hold it. Never sent
//              again by itself, so never delivered twice; in failed/ with the
//              cause, for a person to queue again
//   returned   its last block had not left: back into the outbox, sent again
//              in a later transfer (a line failure counts an attempt)
//
// Whether the last block may have left is known from the progress the
// library reports before it reads each block: a binary file's next block is
// its last when at most one block (2048 bytes) is left, a CONFIG.VQX's when
// at most one line is left; a .MOT's blocks are converted records whose
// input size is not known ahead, so a .MOT counts as possibly sent from the
// start of its call. The flag is journaled (and flushed) inside the
// progress callback, before the library goes on to that block.
#pragma once

#include <cstdint>
#include <string>

#include "tools/collector/session.h"

namespace tvk::collector {

enum class send_verdict { sent, failed, in_doubt, returned };

// What a call's outcome makes of its file (a pure function, tested alone).
// acked_by_progress: the call's progress reached the file's end after its
// last block was acknowledged. attempts: with this one.
send_verdict judge_send(int32_t result, uint32_t error_word, bool acked_by_progress, bool last_block_possible,
                        int attempts, int max_attempts);

// Whether the block the library reads next may be the file's last, after
// `done` of its `size` bytes were read. `text` holds a CONFIG.VQX's bytes.
bool next_block_may_be_last(const std::string &name, int64_t size, int64_t done, const std::string &text);

// Sends what is ready in the station's outbox; returns the files sent.
int deliver_outbox(line_session &s, const std::string &station, int32_t kind);

// Moves every journaled file of .sending that has a verdict (or, after a
// crash, none) to where it belongs: the start-up's part of a send.
void settle_sending(context &ctx, const std::string &station, bool after_crash);

// Files ready to go (name, size) and their total, for the state shown.
struct outbox_summary {
    int files = 0;
    int64_t bytes = 0;
};
outbox_summary look_at_outbox(const context &ctx, const std::string &station);

}  // namespace tvk::collector
