// What a receive expects its next data block to look like, for the waits
// only (expect_frame): while a block streams in, the receiver sleeps for the
// bytes still to come instead of waking every few of them. Nothing on the
// line or in the files depends on it; a wrong hint costs a late wake-up.
//
// A station's blocks but the last of a file are of one size: the length of
// the last such block is kept per station (the eight stations received from
// last), so the first block of its next file is expected as long. The length
// the station's file header announces (bytes 13..16, which the receive does
// not otherwise read) tells which block is the last and how long it is.
#pragma once

#include <cstdint>

#include "link/link_part.h"

namespace tvk {

struct line;

// A file header arrived (in the link's received frame): the next block expected.
void hint_file_start(line &ln);
// A data block arrived and was taken: the next one expected.
void hint_block_taken(line &ln, const rx_message &block);

}  // namespace tvk
