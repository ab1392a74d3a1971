// One emulated station: its exchange state, its answers, its faults.
// Internal to the emulator; the line (line_emulator) routes units to it.
#pragma once

#include <optional>

#include "emulator/line_emulator.h"

namespace tvk::emu {

class station {
public:
    station(line_emulator &line, int index, station_config cfg);

    station_config cfg;
    station_store store;
    bytes id;
    bool dropped = false;

    // ---- from the line (only while not dropped) ----
    void on_poll(uint32_t t);
    // A request frame (0x21, 0x23, 0xF2) addressed to this station, BCC good.
    void on_request(const unit &u);
    // Any other frame with a good BCC while this station is the one spoken to.
    void on_frame(const unit &u);
    // A frame with a bad BCC meant for this station.
    void on_bad_frame(const unit &u);
    void on_control(uint32_t t, uint8_t ctl);
    void on_broadcast_disconnect(const unit &u);
    // The host turned to another station: leave the exchange without a word.
    void on_other_station(uint32_t t);

    std::optional<uint32_t> deadline() const { return timer_; }
    void on_timer(uint32_t t);
    // True while the station takes frames from the host (a file send).
    bool taking() const { return mode_ == mode::taking; }

private:
    enum class mode { idle, poll_reply, serving, taking };
    enum class unit_type { control, frame, ack_answer };

    uint32_t answer_time(uint32_t t) const { return t + cfg.response_delay_ms; }
    void arm(uint32_t sent_at);  // the reply timer, from the time our frame went out
    void start_exchange();
    void leave(bool abandoned);
    void drop();

    std::optional<fault_kind> pick_fault(fault_point p, unit_type type, int file, int block);
    void note_fault(fault_kind k, fault_point p);
    // Sends `wire` (a frame or a control sequence) at `at` as the answer at
    // point `p`, with fault `f` applied; records it as the last answer.
    void transmit(uint32_t at, const bytes &wire, bool is_frame, std::optional<fault_kind> f);
    // Sends a control answer at point p (faults drawn here).
    void send_control(uint32_t at, uint8_t ctl, fault_point p);
    // ACKs a frame taken from the host, after the fault draw of `p`;
    // returns false when the frame is not to be taken (NAK, EOT, dropped).
    bool take_frame(const unit &u, fault_point p);
    void repeat_ack(const unit &u, fault_point p);

    // Poll replies and file receives.
    bytes poll_reply() const;
    void send_reply(uint32_t t);
    void send_header(uint32_t t);
    void send_block(uint32_t t);
    void send_current(uint32_t t, fault_point p);  // (re)sends the frame awaiting ACK
    void advance(uint32_t t);
    void file_taken_frame(const unit &u);

    line_emulator &line_;
    int index_;
    mode mode_ = mode::idle;
    uint8_t last_seq_ = 255;    // number of the last frame of the exchange, either side
    bytes last_taken_;          // last message taken from the host (for duplicates)
    bytes last_answer_;         // last answer as meant (for the host's ENQ)
    bool last_answer_frame_ = false;
    std::optional<uint32_t> timer_;

    // Serving a file receive.
    size_t file_ = 0;
    size_t offset_ = 0;   // data offset of the current block
    int block_no_ = 0;
    bool header_out_ = false;  // the frame awaiting ACK is a header
    bytes current_;            // message awaiting ACK
    uint8_t current_marker_ = 0;
    bool enq_out_ = false;
    int resends_ = 0;   // re-sends of the frame awaiting ACK (NAK, ACK after our ENQ)
    int timeouts_ = 0;  // our ENQs the host has not answered

    // Taking a file send.
    int taking_file_ = -1;  // index in store.files of the file in progress
    int taking_block_ = 0;  // blocks of it taken so far

    std::vector<size_t> handed_;  // served files acknowledged whole in this exchange
    int exchange_no_ = 0;
    std::vector<int> rule_seen_;
    uint64_t rng_;
};

}  // namespace tvk::emu
