// Receiving from a station and taking the files in.
//
// When a received file counts as collected: the library writes a file to a
// temporary name in the station's .receiving folder and renames it to its
// own name only when it is whole (just before, or for a file that is not
// the transfer's last just after, its last block is acknowledged). From that
// rename on it is collected: the collector journals it (name, size, SHA-256,
// time, the station's record) and moves it into the inbox, and a crash at
// any point of that leaves it to the start-up to finish (store_staged), so
// it is never lost and never recorded twice.
//
// A file whose acknowledgement the station may not have seen (found in
// .receiving after a crash, or the last file kept by a call that failed) is
// journaled with ack "uncertain": when the same station next offers a file
// of the same name, size and SHA-256 as its latest file, that is the same
// file again; it is dropped and noted, not recorded a second time.
#pragma once

#include "tools/collector/poll_round.h"

namespace tvk::collector {

// Receives the files the station's record announces. Returns the library's result.
int32_t receive_from(line_session &s, const poll_answer &a);

// Journals and moves into the inbox every whole file in the station's
// .receiving folder, removes the library's temporary files, and finishes a
// move a crash interrupted. `ack_certain`: the station saw the
// acknowledgement of every file there. Returns the files stored.
int store_staged(context &ctx, const std::string &line, const std::string &station, bool ack_certain,
                 const station_record &record, const std::string &note);

}  // namespace tvk::collector
