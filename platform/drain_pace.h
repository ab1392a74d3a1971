// When a drain of the output queue looks at the count next. No event says
// when the queue is empty, so the termios drain sleeps and looks; this
// plans each sleep from the looks so far, with no system call of its own
// (tests drive it with made-up looks).
//
// The line's pace is one character time at the baud rate, or faster: a port
// may move its bytes faster than its baud (a USB adapter, a virtual port, a
// line set slower than it runs). A pace measured over a drain long enough
// to judge is kept on the device for the next drains (`learned_ns`), so a
// short one (a control sequence, a poll) is not paced from the baud rate
// and ends on time; it is forgotten when the line is set up again. The pace
// within a drain is measured from the first look that saw the count go down,
// so the time the port took to start does not slow it.
//
// Looks may come early, never the end: the drain ends only at a count of 0.
// The plan aims at the start of the last character (the count still 1), then
// looks often until the count is 0: when a character is short (a fast line)
// by spinning through it, woken early enough for a late timer; else in steps
// of a quarter character.
#pragma once

#include <cstdint>

namespace tvk {

// Bytes drained within a drain before its own pace replaces the learned one
// or the baud's, and before a pace is learned from it.
constexpr uint32_t DRAIN_JUDGE_BYTES = 4;
constexpr uint32_t DRAIN_LEARN_BYTES = 64;
// The last character is spun for (looking at the count without sleeping)
// when it is at most this long, for 1.5 of it at a time; a sleep's wake-up
// costs about as much as that.
constexpr uint64_t DRAIN_SPIN_CHAR_US = 200;
// A drain spins this long in all at most (a port slow to start on its bytes
// is then looked at in steps).
constexpr uint64_t DRAIN_SPIN_MOST_US = 600;

// A timer's wake-up comes this late at worst, about: a spin through the
// last character starts this much before it.
constexpr uint64_t DRAIN_SPIN_EARLY_US = 150;

// What a drain does until its next look: sleep `us`; or wait `us` and end
// on time; or sleep `us` (none: 0) and then look at the count without
// sleeping for `spin_us` more, until it is 0.
struct drain_step {
    enum kind_t { SLEEP, ON_TIME, SPIN } kind = SLEEP;
    uint64_t us = 0;
    uint64_t spin_us = 0;
};

class drain_pacer {
public:
    // char_us: one character at the baud rate; learned_ns: the pace kept
    // from earlier drains (0: none).
    drain_pacer(uint64_t char_us, uint32_t learned_ns) : char_ns_(char_us * 1000u), learned_ns_(learned_ns) {}

    // A look at `now_us` saw `out` bytes queued (> 0): what to do until the
    // next look.
    drain_step next(uint64_t now_us, uint32_t out) {
        if (looks_++ == 0) {
            start_us_ = now_us;
            first_out_ = out;
        }
        if (moved_out_ == 0 && out < first_out_) {
            moved_us_ = last_us_ = now_us;
            moved_out_ = last_out_ = out;
        }
        if (moved_out_ != 0 && out < moved_out_) {
            last_us_ = now_us;
            last_out_ = out;
        }
        const uint64_t pace = pace_ns();
        const bool spin = pace <= DRAIN_SPIN_CHAR_US * 1000u && spun_us_ < DRAIN_SPIN_MOST_US;
        drain_step step;
        if (out <= 1) {
            // The last character is on the line (or the transmitter still
            // shifts out its own buffer): look often.
            ++ones_;
            if (spin) {
                step.kind = drain_step::SPIN;
                step.spin_us = pace * 3 / 2000 + 1;
                spun_us_ += step.spin_us;
                return step;
            }
            uint64_t quarter = pace / 4000;
            if (quarter < MIN_STEP_US) quarter = MIN_STEP_US;
            // A transmitter that lingers past a character and more (its own
            // buffer): less and less often.
            const uint32_t slower = ones_ <= QUARTER_LOOKS ? 0 : ones_ - QUARTER_LOOKS;
            step.us = quarter << (slower > 8 ? 8 : slower);
            return step;
        }
        // Until the start of the last character, no sooner than it can be.
        const uint64_t left = (out - 1) * pace / 1000u;
        // No wait longer than the drain has taken so far (at least a
        // quarter character at the baud): a port faster than its baud is
        // noticed soon, and the pace is measured over a span that grows
        // with the wait it plans.
        uint64_t bound = now_us - start_us_;
        if (bound < char_ns_ / 4000u) bound = char_ns_ / 4000u;
        if (left > bound) {
            step.us = bound;
            return step;
        }
        if (!spin) {
            step.kind = drain_step::ON_TIME;
            step.us = left;
            return step;
        }
        // Short characters: wake early enough for a late timer, then spin
        // through the last one.
        step.kind = drain_step::SPIN;
        step.us = left > DRAIN_SPIN_EARLY_US ? left - DRAIN_SPIN_EARLY_US : 0;
        step.spin_us = left + pace * 3 / 2000 + 1 - step.us;
        spun_us_ += step.spin_us;
        return step;
    }

    // The pace the looks so far give: what this drain measured once it has
    // moved enough, else the learned one, never slower than the baud's.
    uint64_t pace_ns() const {
        uint64_t pace = measured_ns();
        if (pace == 0 && learned_ns_ != 0) pace = learned_ns_;
        if (pace == 0 || pace > char_ns_) pace = char_ns_;
        return pace;
    }

    // At the end of the drain: the pace to keep for the next ones (0: this
    // drain was too short to tell, keep the one before).
    uint32_t learned() const {
        if (moved_out_ == 0 || moved_out_ - last_out_ < DRAIN_LEARN_BYTES) return 0;
        const uint64_t pace = measured_ns();
        return static_cast<uint32_t>(pace > char_ns_ ? char_ns_ : pace);
    }

private:
    static constexpr uint64_t MIN_STEP_US = 20;
    static constexpr uint32_t QUARTER_LOOKS = 6;  // a character and a half in quarters

    uint64_t measured_ns() const {
        if (moved_out_ == 0 || last_out_ >= moved_out_ || moved_out_ - last_out_ < DRAIN_JUDGE_BYTES) return 0;
        const uint64_t pace = (last_us_ - moved_us_) * 1000u / (moved_out_ - last_out_);
        return pace == 0 ? 1 : pace;
    }

    uint64_t char_ns_;
    uint32_t learned_ns_;
    uint32_t looks_ = 0;
    uint32_t ones_ = 0;  // looks that saw the last character
    uint64_t spun_us_ = 0;
    uint64_t start_us_ = 0;
    uint32_t first_out_ = 0;
    // The first look that saw the count below its first value, and the
    // latest one that saw it lower still: the pace between them.
    uint64_t moved_us_ = 0;
    uint32_t moved_out_ = 0;
    uint64_t last_us_ = 0;
    uint32_t last_out_ = 0;  // == moved_out_ until the count went down again
};

}  // namespace tvk
