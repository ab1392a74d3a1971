// Polling the ring of one line: calls of at most 16 answers, each going on
// from where the last one stopped, until every station has been polled once
// (a call may go round the ring's end and poll the first stations again).
// After each call the answers are handed on at once (so a station with
// files is served while its answer is fresh), and every station polled
// without an answer counts a missed poll.
#pragma once

#include <functional>
#include <vector>

#include "tools/collector/session.h"

namespace tvk::collector {

struct poll_answer {
    std::string id;
    tvk_cinf record;
};

class poll_ring {
public:
    explicit poll_ring(line_session &s) : s_(s) {}

    // One round. `answered` runs after each call with its answers; false
    // stops the round (a stop, a line gone). Returns false when a call failed.
    bool round(const std::function<bool(const std::vector<poll_answer> &)> &answered);

private:
    bool call(std::vector<poll_answer> &answers, int &polled);
    void note_answer(const poll_answer &a);
    void note_missed(const std::string &id);

    line_session &s_;
    int32_t position_ = 1;  // kept from round to round
};

}  // namespace tvk::collector
