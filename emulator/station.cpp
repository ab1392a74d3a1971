// The behaviour of one emulated station.
#include <algorithm>

#include "emulator/station.h"

namespace tvk::emu {

namespace {

constexpr uint8_t TYPE_REPLY21 = 0x21;
constexpr uint8_t TYPE_REPLY22 = 0x22;
constexpr uint8_t TYPE_SEND_REQUEST = 0x21;
constexpr uint8_t TYPE_RECEIVE_REQUEST = 0x23;
constexpr uint8_t TYPE_HEADER = 0x24;
constexpr uint8_t TYPE_BLOCK = 0x25;
constexpr uint8_t TYPE_DISCONNECT = 0xF2;
constexpr size_t NAME_FIELD_LEN = 11;

// Most significant byte first. Only the low `width` bytes go out, so a file count of -1, cast to
// 16 bits by the caller, is sent as FF FF.
void put_be(bytes &out, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that m holds at least at + width bytes.
uint32_t get_be(const bytes &m, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | m[at + i];
    return v;
}

}  // namespace

// Splits at the last dot, so "A.B.TXT" has the base "A.B". resize() both pads and cuts:
// "LONGFILENAME.C" becomes "LONGFILE" followed by "C" and two spaces.
std::string name_field_of(const std::string &name) {
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + ext;
}

std::string name_from_field(const std::string &field) {
    std::string name;
    for (size_t i = 0; i < 8 && i < field.size() && field[i] != ' '; ++i) name.push_back(field[i]);
    std::string ext;
    for (size_t i = 8; i < NAME_FIELD_LEN && i < field.size() && field[i] != ' '; ++i) ext.push_back(field[i]);
    if (!ext.empty()) name += "." + ext;
    return name;
}

const char *fault_name(fault_kind k) {
    switch (k) {
    case fault_kind::silent: return "silent";
    case fault_kind::eot: return "eot";
    case fault_kind::nak: return "nak";
    case fault_kind::corrupt: return "corrupt";
    case fault_kind::enq: return "enq";
    case fault_kind::drop_line: return "drop_line";
    case fault_kind::repeat: return "repeat";
    case fault_kind::abort_file: return "abort_file";
    }
    return "?";
}

const char *point_name(fault_point p) {
    switch (p) {
    case fault_point::any: return "any";
    case fault_point::poll_reply: return "poll_reply";
    case fault_point::disconnect_ack: return "disconnect_ack";
    case fault_point::request_ack: return "request_ack";
    case fault_point::header_ack: return "header_ack";
    case fault_point::block_ack: return "block_ack";
    case fault_point::header: return "header";
    case fault_point::block: return "block";
    case fault_point::end_eot: return "end_eot";
    case fault_point::enq_timeout: return "enq_timeout";
    case fault_point::repeat_answer: return "repeat_answer";
    }
    return "?";
}

bool fault_applies(fault_kind k, fault_point p) {
    // At `any` the shape of the answer is not known yet, so each kind is accepted here;
    // pick_fault() judges it by the unit type when the answer is made.
    if (p == fault_point::any) return true;
    const bool ack_of_host_frame = p == fault_point::disconnect_ack || p == fault_point::request_ack ||
                                   p == fault_point::header_ack || p == fault_point::block_ack;
    const bool frame = p == fault_point::poll_reply || p == fault_point::header || p == fault_point::block ||
                       p == fault_point::repeat_answer;
    switch (k) {
    case fault_kind::nak: return ack_of_host_frame;
    case fault_kind::corrupt: return frame;
    case fault_kind::abort_file: return p == fault_point::block;
    case fault_kind::eot: return p != fault_point::end_eot;
    case fault_kind::enq: return p != fault_point::enq_timeout;
    case fault_kind::silent:
    case fault_kind::drop_line:
    case fault_kind::repeat: return true;
    }
    return false;
}

std::vector<const stored_file *> station_store::whole_files() const {
    std::vector<const stored_file *> out;
    for (const stored_file &f : files)
        if (f.whole()) out.push_back(&f);
    return out;
}

station::station(line_emulator &line, int index, station_config c)
    : cfg(std::move(c)), id(id_bytes(cfg.id)), line_(line), index_(index), rng_(cfg.random.seed) {
    // With a size of zero, advance() would never move offset_, and a non-empty file would never
    // reach its last block.
    if (cfg.block_size == 0) cfg.block_size = 1;
}

// ---- exchange bookkeeping -------------------------------------------------

void station::start_exchange() {
    if (mode_ != mode::idle) leave(true);
    // Files handed over whole in the last exchange are gone from the station.
    if (cfg.hand_over_once)
        for (auto it = handed_.rbegin(); it != handed_.rend(); ++it)
            if (*it < cfg.files.size()) cfg.files.erase(cfg.files.begin() + static_cast<ptrdiff_t>(*it));
    // The indices in handed_ ascend, and the loop above erased from the highest down so that the
    // lower ones stayed valid. Erasing waits until a new exchange because file_ indexes cfg.files
    // while files are being served.
    handed_.clear();
    ++exchange_no_;
    // Rules may have been added since the last exchange; their counters start at 0. Counters of
    // rules without each_exchange carry on across exchanges.
    rule_seen_.resize(cfg.faults.size(), 0);
    for (size_t i = 0; i < cfg.faults.size(); ++i)
        if (cfg.faults[i].each_exchange) rule_seen_[i] = 0;
    last_answer_.clear();
    last_answer_frame_ = false;
    last_taken_.clear();
    last_seq_ = 255;
    resends_ = 0;
    timeouts_ = 0;
    enq_out_ = false;
}

void station::leave(bool abandoned) {
    // A file in progress never got its last block: it stays incomplete.
    taking_file_ = -1;
    // Only a file transfer counts as abandoned; a poll left without its ACK does not. last_answer_
    // is kept on purpose here, so that a closing EOT can still be repeated for an ENQ that comes
    // once the station is idle.
    if (abandoned && (mode_ == mode::serving || mode_ == mode::taking)) ++store.exchanges_abandoned;
    mode_ = mode::idle;
    timer_.reset();
    enq_out_ = false;
    resends_ = 0;
    timeouts_ = 0;
}

void station::drop() {
    leave(false);
    dropped = true;
}

void station::on_other_station(uint32_t) {
    leave(true);
    // With no stored answer, on_control() ignores an ENQ, so this station stays quiet while the
    // host talks to another one. Clearing last_taken_ makes the next request count as new even if
    // its bytes are the same.
    last_answer_.clear();
    last_taken_.clear();
}

void station::on_broadcast_disconnect(const unit &u) {
    leave(true);
    store.messages.push_back({u.at_ms, u.message});
    ++store.broadcast_disconnects;
    last_answer_.clear();
    last_taken_.clear();
}

// ---- faults ---------------------------------------------------------------

std::optional<fault_kind> station::pick_fault(fault_point p, unit_type type, int file, int block) {
    // Goes by the unit really being sent, so rules at `any` and repeated answers are judged by
    // their actual shape. A rule that does not fit is skipped without counting the occurrence.
    auto applies = [&](fault_kind k) {
        switch (k) {
        case fault_kind::nak: return type == unit_type::ack_answer;
        case fault_kind::corrupt: return type == unit_type::frame;
        case fault_kind::abort_file: return type == unit_type::frame && p == fault_point::block;
        default: return true;
        }
    };
    // An answer can go out before any exchange has started, such as the NAK for a bad frame, so
    // the counters are sized here as well.
    rule_seen_.resize(cfg.faults.size(), 0);
    std::optional<fault_kind> chosen;
    for (size_t i = 0; i < cfg.faults.size(); ++i) {
        const fault_rule &r = cfg.faults[i];
        if (r.point != fault_point::any && r.point != p) continue;
        if (r.exchange != 0 && r.exchange != exchange_no_) continue;
        if (r.file >= 0 && r.file != file) continue;
        if (r.block >= 0 && r.block != block) continue;
        if (!applies(r.kind)) continue;
        // The occurrence is counted even when an earlier rule has already been chosen, which keeps
        // nth independent of the other rules. With nth = 2 and count = 3 the rule is eligible at n
        // = 2, 3 and 4; the first eligible rule in the list wins.
        int n = ++rule_seen_[i];
        if (!chosen && n >= r.nth && (r.count == 0 || n < r.nth + r.count)) chosen = r.kind;
    }
    if (!chosen && cfg.random.rate > 0.0) {
        // Reached only when no rule struck, so a scripted fault uses up no random draw. The kind
        // takes a second draw, from those that fit this unit; if none fits, the answer goes out
        // unchanged.
        double d = unit_interval(rng_);
        if (d < cfg.random.rate) {
            static const fault_kind usual[] = {fault_kind::silent,  fault_kind::eot, fault_kind::nak,
                                               fault_kind::corrupt, fault_kind::enq, fault_kind::repeat};
            std::vector<fault_kind> from = cfg.random.kinds;
            if (from.empty()) from.assign(std::begin(usual), std::end(usual));
            std::vector<fault_kind> kinds;
            for (fault_kind k : from)
                if (applies(k)) kinds.push_back(k);
            if (!kinds.empty()) chosen = kinds[splitmix64(rng_) % kinds.size()];
        }
    }
    if (chosen) note_fault(*chosen, p);
    return chosen;
}

void station::note_fault(fault_kind k, fault_point p) {
    store.faults_applied.push_back(std::string(fault_name(k)) + "@" + point_name(p));
}

void station::arm(uint32_t sent_at) {
    // The timeout runs from the moment the answer goes on the line, not from the host's frame:
    // sent at 105 with a timeout of 1000, it is due at 1105.
    if (cfg.reply_timeout_ms == 0)
        timer_.reset();
    else
        timer_ = sent_at + cfg.reply_timeout_ms;
}

// ---- sending ----------------------------------------------------------------

void station::transmit(uint32_t at, const bytes &wire, bool is_frame, std::optional<fault_kind> f) {
    // The intended answer is stored before the fault acts on it. After a silent, corrupt or enq
    // fault the host's ENQ therefore brings the undamaged bytes.
    last_answer_ = wire;
    last_answer_frame_ = is_frame;
    if (!f) {
        line_.emit(index_, at, wire);
        return;
    }
    switch (*f) {
    case fault_kind::silent: return;
    case fault_kind::corrupt: {
        bytes w = wire;
        w.back() ^= 0x01;  // the block check no longer matches
        line_.emit(index_, at, std::move(w));
        return;
    }
    case fault_kind::enq: line_.emit(index_, at, control_bytes(ENQ)); return;
    case fault_kind::repeat: {
        bytes w = wire;
        w.insert(w.end(), wire.begin(), wire.end());
        line_.emit(index_, at, std::move(w));
        return;
    }
    case fault_kind::eot:
        line_.emit(index_, at, control_bytes(EOT));
        // The exchange is over, so an ENQ must now bring the EOT again and not the answer it
        // replaced. leave() also clears the mode, which is why callers look at mode_ after sending
        // before they arm a timer.
        last_answer_ = control_bytes(EOT);
        last_answer_frame_ = false;
        leave(true);
        return;
    case fault_kind::drop_line: drop(); return;
    case fault_kind::nak:
    // send_current() has already written the abort mark into the block before framing it, so the
    // bytes go out as they are.
    case fault_kind::abort_file: line_.emit(index_, at, wire); return;
    }
}

void station::send_control(uint32_t at, uint8_t ctl, fault_point p) {
    transmit(at, control_bytes(ctl), false, pick_fault(p, unit_type::control, -1, -1));
}

bool station::take_frame(const unit &u, fault_point p) {
    bool is_block = p == fault_point::block_ack;
    // A header is numbered by the place its file will take in store.files, which includes files
    // from earlier exchanges: with two files stored, the next header matches a rule for file 2.
    int file = is_block ? taking_file_ : static_cast<int>(store.files.size());
    int block = is_block ? taking_block_ : -1;
    std::optional<fault_kind> f = pick_fault(p, unit_type::ack_answer, file, block);
    uint32_t at = answer_time(u.at_ms);
    // The fault is settled before the frame is recorded. After a NAK, an EOT or a dropped line
    // nothing is stored and last_seq_ stays, so a resent frame counts as new. After a silent or
    // enq fault only the ACK is lost: the frame is taken, and its repeat is met by repeat_ack().
    if (f == fault_kind::nak) {
        transmit(at, control_bytes(NAK), false, std::nullopt);
        return false;
    }
    if (f == fault_kind::eot || f == fault_kind::drop_line) {
        transmit(at, control_bytes(ACK), false, f);
        return false;
    }
    store.messages.push_back({u.at_ms, u.message});
    last_taken_ = u.message;
    last_seq_ = u.seq();
    transmit(at, control_bytes(ACK), false, f);
    return true;
}

void station::repeat_ack(const unit &u, fault_point p) {
    // A repeat changes nothing in the store. It carries no file or block number, so rules bound to
    // one do not match it, while unbound rules at this point count it as a further occurrence.
    std::optional<fault_kind> f = pick_fault(p, unit_type::ack_answer, -1, -1);
    uint32_t at = answer_time(u.at_ms);
    if (f == fault_kind::nak)
        transmit(at, control_bytes(NAK), false, std::nullopt);
    else
        transmit(at, control_bytes(ACK), false, f);
}

// ---- polls --------------------------------------------------------------------

bytes station::poll_reply() const {
    bytes m{0};
    if (cfg.form == reply_form::long21) {
        // A configured count or total wins over the real one, so a reply can announce something
        // other than what is served.
        int16_t count = cfg.file_count ? *cfg.file_count : static_cast<int16_t>(cfg.files.size());
        uint32_t total = 0;
        if (cfg.total_bytes) {
            total = *cfg.total_bytes;
        } else {
            for (const served_file &f : cfg.files) total += static_cast<uint32_t>(f.data.size());
        }
        m.push_back(TYPE_REPLY21);
        m.insert(m.end(), id.begin(), id.end());
        m.push_back(cfg.status);
        m.push_back(cfg.kind);
        put_be(m, static_cast<uint16_t>(count), 2);
        put_be(m, total, 4);
    } else {
        m.push_back(TYPE_REPLY22);
        m.push_back(cfg.status);
        // Only the low four bits of kind fit beside the flag: kind 0x13 with flag20 set gives
        // 0x23.
        m.push_back(static_cast<uint8_t>((cfg.flag20 ? 0x20 : 0x00) | (cfg.kind & 0x0F)));
    }
    return m;
}

void station::on_poll(uint32_t t) {
    start_exchange();
    mode_ = mode::poll_reply;
    send_reply(t);
}

void station::send_reply(uint32_t t) {
    uint32_t at = answer_time(t);
    transmit(at, frame_bytes(poll_reply()), true, pick_fault(fault_point::poll_reply, unit_type::frame, -1, -1));
    // A fault may have ended the exchange inside transmit(); a timer armed then would fire for a
    // reply nobody is waiting on.
    if (mode_ == mode::poll_reply) arm(at);
}

// ---- requests -------------------------------------------------------------------

void station::on_request(const unit &u) {
    const bytes &m = u.message;
    uint8_t type = u.type();
    // A send request the same as the last one opens a new exchange once the
    // last one has ended (an EOT, either side's): only inside it is it a repeat.
    const bool ended = type == TYPE_SEND_REQUEST && mode_ != mode::taking;
    if (!last_taken_.empty() && m == last_taken_ && last_seq_ == u.seq() && !ended) {
        // The host sent its request again (after asking us to repeat our answer).
        if (type == TYPE_RECEIVE_REQUEST) {
            if (mode_ == mode::serving) send_current(u.at_ms, fault_point::repeat_answer);
        } else {
            repeat_ack(u, type == TYPE_DISCONNECT ? fault_point::disconnect_ack : fault_point::request_ack);
        }
        return;
    }
    if (u.seq() != 32) {
        // A request always opens a fresh sequence.
        leave(true);
        send_control(answer_time(u.at_ms), EOT, fault_point::any);
        return;
    }
    start_exchange();
    switch (type) {
    case TYPE_SEND_REQUEST:
        if (!take_frame(u, fault_point::request_ack)) return;
        if (dropped) return;
        // Set only once the request has been taken. After a refusal the station stays idle, and
        // on_frame() ignores file frames until a request is accepted.
        mode_ = mode::taking;
        taking_file_ = -1;
        // The count is read from bytes 10 and 11 and the total from bytes 12 to 15, hence 16. A
        // shorter request is still taken, but leaves the announced values of an earlier one in
        // place.
        if (m.size() >= 16) {
            store.announced_file_count = static_cast<int16_t>(get_be(m, 10, 2));
            store.announced_total_bytes = get_be(m, 12, 4);
        }
        return;
    case TYPE_RECEIVE_REQUEST:
        // Recorded here and not through take_frame(), because this request is answered by a header
        // or an EOT, never by an ACK.
        store.messages.push_back({u.at_ms, m});
        last_taken_ = m;
        last_seq_ = u.seq();
        mode_ = mode::serving;
        file_ = 0;
        if (cfg.files.empty()) {
            ++store.receives_served;
            leave(false);
            send_control(answer_time(u.at_ms), EOT, fault_point::end_eot);
            return;
        }
        send_header(u.at_ms);
        return;
    case TYPE_DISCONNECT:
        if (take_frame(u, fault_point::disconnect_ack)) ++store.disconnects;
        return;
    default: return;
    }
}

// ---- file receive: serving --------------------------------------------------------

void station::send_header(uint32_t t) {
    const served_file &f = cfg.files[file_];
    std::string field = f.name_field ? *f.name_field : name_field_of(f.name);
    field.resize(NAME_FIELD_LEN, ' ');
    // The sequence number moves on only when a new frame is built. Re-sends go through
    // send_current() with the same current_, so they keep their number.
    last_seq_ = next_seq(last_seq_);
    current_ = {last_seq_, TYPE_HEADER};
    current_.insert(current_.end(), field.begin(), field.end());
    put_be(current_, static_cast<uint32_t>(f.data.size()), 4);
    header_out_ = true;
    offset_ = 0;
    block_no_ = 0;
    resends_ = 0;
    enq_out_ = false;
    send_current(t, fault_point::header);
}

void station::send_block(uint32_t t) {
    const served_file &f = cfg.files[file_];
    // A file of 5000 bytes in blocks of 2048 ends them at 2048, 4096 and 5000, and the third, of
    // 904 bytes, is marked last. A file of exactly 4096 bytes ends with its second block. An empty
    // file still sends one block, marked last and without data.
    size_t end = std::min(f.data.size(), offset_ + cfg.block_size);
    last_seq_ = next_seq(last_seq_);
    current_marker_ = end >= f.data.size() ? MARK_LAST : MARK_NEXT;
    current_ = {last_seq_, TYPE_BLOCK, current_marker_};
    current_.insert(current_.end(), f.data.begin() + static_cast<ptrdiff_t>(std::min(offset_, f.data.size())),
                    f.data.begin() + static_cast<ptrdiff_t>(end));
    header_out_ = false;
    resends_ = 0;
    enq_out_ = false;
    send_current(t, fault_point::block);
}

void station::send_current(uint32_t t, fault_point p) {
    std::optional<fault_kind> f =
        pick_fault(p, unit_type::frame, static_cast<int>(file_), header_out_ ? -1 : block_no_);
    if (f == fault_kind::abort_file) {
        current_marker_ = MARK_ABORT;
        // Byte 2 is the marker, after sequence and type. It is changed in current_ itself, so a
        // re-send of this block is marked as aborted too, and advance() then goes on to the next
        // file.
        current_[2] = MARK_ABORT;
    }
    uint32_t at = answer_time(t);
    transmit(at, frame_bytes(current_), true, f);
    if (mode_ == mode::serving) arm(at);
}

// current_ is the frame just acknowledged, so header_out_ and current_marker_ decide what follows:
// the first block, the next block, the next file or the closing EOT. The offset moves only here,
// so an unacknowledged block is never skipped.
void station::advance(uint32_t t) {
    resends_ = 0;
    enq_out_ = false;
    if (header_out_) {
        send_block(t);
    } else if (current_marker_ == MARK_NEXT) {
        offset_ += cfg.block_size;
        ++block_no_;
        send_block(t);
    } else {
        // An aborted file is passed over here: it is not listed as handed over and stays in
        // cfg.files.
        if (current_marker_ == MARK_LAST) {
            store.handed_over.push_back(cfg.files[file_].name);
            handed_.push_back(file_);
        }
        if (++file_ < cfg.files.size()) {
            send_header(t);
        } else {
            // The host acknowledged the last block of the last file.
            ++store.receives_served;
            // The station is idle before the EOT goes out, so a fault on that EOT cannot count
            // this served exchange as abandoned as well.
            leave(false);
            send_control(answer_time(t), EOT, fault_point::end_eot);
        }
    }
}

// ---- file send: taking ---------------------------------------------------------

void station::on_frame(const unit &u) {
    if (mode_ == mode::idle) return;
    if (mode_ != mode::taking) {
        // The host does not send such frames here.
        leave(true);
        send_control(answer_time(u.at_ms), EOT, fault_point::any);
        return;
    }
    fault_point p = u.type() == TYPE_HEADER ? fault_point::header_ack : fault_point::block_ack;
    // Only the sequence number is compared, not the content. The frame is acknowledged again but
    // its data is not appended a second time.
    if (u.seq() == last_seq_) {
        repeat_ack(u, p);  // a repeat of the frame taken last
        return;
    }
    // Anything but the next number in sequence ends the exchange. A block also needs an open file,
    // and at least three bytes so that its marker can be read.
    if (u.seq() != next_seq(last_seq_) ||
        (u.type() != TYPE_HEADER && u.type() != TYPE_BLOCK) ||
        (u.type() == TYPE_BLOCK && (taking_file_ < 0 || u.message.size() < 3))) {
        leave(true);
        send_control(answer_time(u.at_ms), EOT, fault_point::any);
        return;
    }
    file_taken_frame(u);
}

void station::file_taken_frame(const unit &u) {
    const bytes &m = u.message;
    if (u.type() == TYPE_HEADER) {
        taking_file_ = -1;  // a file without its last block stays incomplete
        if (!take_frame(u, fault_point::header_ack) || dropped) return;
        stored_file f;
        // Cuts the name to what the header really holds: a message of 10 bytes gives the 8 name
        // bytes at 2 to 9. The length needs bytes 13 to 16, so it is read only from 17 bytes on.
        size_t end = std::min(m.size(), size_t{2} + NAME_FIELD_LEN);
        f.name_field.assign(m.begin() + 2, m.begin() + static_cast<ptrdiff_t>(std::max(end, size_t{2})));
        f.name = name_from_field(f.name_field);
        if (m.size() >= 17) f.declared_length = get_be(m, 13, 4);
        store.files.push_back(std::move(f));
        taking_file_ = static_cast<int>(store.files.size()) - 1;
        taking_block_ = 0;
        return;
    }
    int file = taking_file_;
    if (!take_frame(u, fault_point::block_ack) || dropped) return;
    stored_file &f = store.files[static_cast<size_t>(file)];
    f.data.insert(f.data.end(), m.begin() + 3, m.end());
    // Counts only blocks that were taken, so a block refused with a NAK keeps its number when it
    // is sent again.
    ++taking_block_;
    // Any other marker leaves the file open for more blocks. Once it is closed, the next frame
    // must be a header, or the host may end the exchange with an EOT.
    if (m[2] == MARK_LAST) {
        f.complete = true;
        taking_file_ = -1;
    } else if (m[2] == MARK_ABORT) {
        f.aborted = true;
        taking_file_ = -1;
    }
}

// The message is not stored and last_seq_ stays as it was, so a good copy of the same frame is
// then taken in the normal way.
void station::on_bad_frame(const unit &u) { send_control(answer_time(u.at_ms), NAK, fault_point::any); }

// ---- control sequences and timers ---------------------------------------------

void station::on_control(uint32_t t, uint8_t ctl) {
    if (ctl == ENQ) {
        // Repeat the last answer, whatever it was.
        if (last_answer_.empty()) return;
        // transmit() assigns last_answer_, so it is given a copy and not a reference to that
        // member.
        bytes w = last_answer_;
        bool frame = last_answer_frame_;
        uint32_t at = answer_time(t);
        transmit(at, w, frame,
                 pick_fault(fault_point::repeat_answer, frame ? unit_type::frame : unit_type::control, -1, -1));
        if (frame && (mode_ == mode::serving || mode_ == mode::poll_reply)) arm(at);
        return;
    }
    timeouts_ = 0;  // the host is there
    switch (mode_) {
    case mode::idle: return;
    case mode::poll_reply:
        if (ctl == ACK) {
            ++store.polls_answered;
            leave(false);
        } else if (ctl == NAK) {
            // With a limit of 10 the tenth NAK still brings the reply again and the eleventh ends
            // the exchange.
            if (++resends_ > cfg.retry_limit)
                leave(false);
            else
                send_reply(t);
        } else if (ctl == EOT) {
            leave(false);
        }
        return;
    case mode::serving:
        // After a timeout the ENQ sets enq_out_, the ACK that follows clears it and brings a
        // re-send, and only the ACK of that re-send advances. Advancing on the first one could
        // skip a frame the host never received.
        if (ctl == ACK && !enq_out_) {
            advance(t);
        } else if (ctl == ACK || ctl == NAK) {
            // A NAK, or an ACK that answers our ENQ (it may be the repeat of the
            // ACK of the frame before): send the frame again; a copy the host
            // already has is acknowledged again there.
            enq_out_ = false;
            if (++resends_ > cfg.retry_limit) {
                leave(true);
                send_control(answer_time(t), EOT, fault_point::any);
            } else {
                send_current(t, header_out_ ? fault_point::header : fault_point::block);
            }
        } else if (ctl == EOT) {
            leave(true);
        }
        return;
    case mode::taking:
        if (ctl == EOT) {
            // An EOT in the middle of a file abandons the exchange. Between files it is the
            // regular end, also when no file came or the last one was aborted.
            if (taking_file_ >= 0) {
                leave(true);
            } else {
                ++store.sends_taken;
                leave(false);
            }
        }
        return;
    }
}

void station::on_timer(uint32_t t) {
    // Cleared first, so that the timer fires once; only arm() sets it again.
    timer_.reset();
    if (mode_ == mode::poll_reply) {
        leave(false);  // the host went on without acknowledging the reply
        return;
    }
    if (mode_ != mode::serving) return;
    // Counts timeouts in a row, since an ACK or NAK from the host sets the count back to 0. With a
    // limit of 2, a timeout of 1000 and a frame sent at 0, ENQs go out at 1000 and 2000 and the
    // EOT at 3000.
    if (timeouts_ >= cfg.retry_limit) {
        leave(true);
        send_control(t, EOT, fault_point::any);
        return;
    }
    ++timeouts_;
    enq_out_ = true;
    // The ENQ asks for the host's answer; it is not our answer itself.
    bytes keep = last_answer_;
    bool keep_frame = last_answer_frame_;
    transmit(t, control_bytes(ENQ), false, pick_fault(fault_point::enq_timeout, unit_type::control, -1, -1));
    // A fault on the ENQ may have ended the exchange. An EOT stored by transmit() must then stay
    // the last answer, and no timer may be armed.
    if (mode_ != mode::serving) return;
    // transmit() stored the ENQ as the last answer; putting the frame back means that an ENQ from
    // the host brings that frame.
    last_answer_ = keep;
    last_answer_frame_ = keep_frame;
    arm(t);
}

}  // namespace tvk::emu
