// A whole exchange with the fuzz input as the station's misconduct: a poll
// of one to three stations, a receive of one to three files (progress
// messages on or off), a send of a binary file, a CONFIG.VQX, an S-record
// file or several files, a disconnect of one station or of all. The
// emulated stations answer as a station should; the input decides, answer by
// answer, what reaches the host instead: the answer, nothing, the answer
// late or twice, another control sequence, a damaged block check, noise or a
// frame of any type, number and length before it; or the line hangs up.
//
// Invariants, for every input:
//   - the call returns one of its documented results, with only documented
//     bits in the error word;
//   - it ends within the deadlines its settings allow, in virtual time: each
//     answer the input spoils may cost the retries of one message, nothing
//     may cost more;
//   - no host frame is longer than the protocol's 4200 message bytes;
//   - a receive leaves nothing outside its directory, and in it only files
//     under names a header carried that pass the name rules, each exactly a
//     file the station served (never a part of one);
//   - a send that reports success has every file at the station, whole;
//   - a line that hangs up ends the call at once as a lost line;
//   - the next call (a poll of a well-behaved station) works.
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "emulator/srecord_decode.h"
#include "fuzz/harness.h"

using namespace tvk;
using namespace tvk::fuzz;
// The control characters: tvk::DLE and friends (the emulator's are the same bytes).

namespace {

enum class op { poll, recv, send, disconnect };

bytes pattern(size_t n, uint32_t seed) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

size_t file_size(uint8_t pick) {
    static const size_t sizes[] = {0, 1, 17, 2047, 2048, 2049, 4096, 5000};
    return sizes[pick % 8];
}

bool name_acceptable(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Decides, from the input, what becomes of each chunk a station sends.
struct misconduct {
    input &in;
    op kind;
    vline::line *line = nullptr;
    std::optional<uint32_t> hung_up_at;  // the line hung up then
    uint32_t delays = 0;     // ms added by late answers
    uint32_t spoiled = 0;    // answers changed
    std::set<std::string> injected_names;  // names carried by injected headers

    std::vector<arrival> operator()(const emu::out_chunk &c) {
        if (in.empty()) return {{0, c.data}};
        const bool frame = c.data.size() >= 2 && c.data[0] == DLE && c.data[1] == STX;
        const uint8_t o = in.byte();
        switch (o % 12) {
        case 3:
            // Now and then the far end closes: the line is gone.
            if (o != 0xFF || hung_up_at) break;
            line->hang_up();
            hung_up_at = line->now();
            return {};
        case 4:
            ++spoiled;
            return {};
        case 5: {
            ++spoiled;
            const uint32_t d = 10u * in.byte();
            delays += d;
            return {{d, c.data}};
        }
        case 6:
            // Twice; a repeated ACK would be a lie about a frame never sent.
            if (!frame && kind == op::send) break;
            ++spoiled;
            return {{0, c.data}, {0, c.data}};
        case 7: {
            ++spoiled;
            static const uint8_t ctl[] = {NAK, EOT, ENQ, ACK};
            const uint8_t k = ctl[in.byte() % (kind == op::send ? 3 : 4)];
            return {{0, {DLE, k}}};
        }
        case 8:
            if (!frame) break;
            ++spoiled;
            {
                bytes d = c.data;
                d.back() ^= static_cast<uint8_t>(1 + in.byte() % 255);  // the block check fails
                return {{0, d}};
            }
        case 9: {  // noise first: bytes that start nothing
            ++spoiled;
            bytes noise = in.take(in.byte() % 32);
            for (uint8_t &b : noise)
                if (b == DLE) b = 0x11;
            return {{0, noise}, {0, c.data}};
        }
        case 10:
        case 11: {  // a frame of the input's making first
            ++spoiled;
            static const uint8_t types[] = {0x21, 0x22, 0x24, 0x25, 0x31, 0xF1, 0x23, 0x00};
            uint8_t type = types[in.byte() % 8];
            if (type == 0x25 && kind == op::recv) type = 0x31;  // file data would only come from the station
            const uint8_t s = in.byte();
            const uint8_t seq = s < 128 && c.data.size() > 2 ? static_cast<uint8_t>(c.data[2] + (s & 1)) : s;
            bytes msg{seq, type};
            const uint8_t len = in.byte();
            if (len == 255) {
                msg.resize(4201, 0x41);  // one byte past the limit
            } else {
                bytes p = in.take(len % 48);
                msg.insert(msg.end(), p.begin(), p.end());
            }
            if (type == 0x24 && msg.size() >= 13) {
                injected_names.insert(emu::name_from_field(std::string(msg.begin() + 2, msg.begin() + 13)));
            } else if (type == 0x24) {
                std::string f(msg.begin() + 2, msg.end());
                injected_names.insert(emu::name_from_field(f));  // a short header's name
            }
            return {{0, emu::frame_bytes(msg)}, {0, c.data}};
        }
        default: break;
        }
        return {{0, c.data}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const uint8_t head = in.byte();
    const op kind = static_cast<op>(head % 4);
    const bool progress = head & 4;
    const int retries = (head >> 3) & 3;
    const uint8_t pick = in.byte();
    const uint8_t sizes = in.byte();
    scratch &s = scratch::get();
    s.clear();

    // What the call works on.
    std::map<std::string, bytes> served;      // receive: name -> content
    std::map<std::string, bytes> to_send;     // send: name -> file
    std::map<std::string, bytes> at_station;  // send: name -> what the station must hold (binary, config)
    std::map<uint32_t, uint8_t> mot_image;
    int messages = 4;  // request, EOT and room for the closing answers
    const int reply_ms = 500;
    const uint32_t T = 2u * reply_ms;

    int32_t r = 0;
    uint32_t took = 0;
    misconduct m{in, kind};
    {
        line_session ls(settings(reply_ms, retries));
        emu::station_config sc;
        sc.id = "ST0001";
        sc.reply_timeout_ms = 1000;
        if (kind == op::recv) {
            const int n = 1 + pick % 3;
            for (int i = 0; i < n; ++i) {
                emu::served_file f;
                f.name = std::string("FILE") + static_cast<char>('1' + i) + (i == 1 ? "" : ".BIN");
                f.data = pattern(file_size(sizes >> (3 * i)), static_cast<uint32_t>(i + 1));
                served[f.name] = f.data;
                messages += 1 + static_cast<int>(f.data.size() / 2048) + 1;
                sc.files.push_back(f);
            }
        }
        if (kind == op::send) {
            const int what = pick % 4;  // binary, configuration, S-records, several
            if (what == 0 || what == 3) to_send["DATA.BIN"] = pattern(file_size(sizes), 9);
            if (what == 1 || what == 3) {
                std::string text = "CONFIG.VQX\r\nspeed=9600\r\nname=line one\nLast line without end";
                to_send["CONFIG.VQX"] = bytes(text.begin(), text.end());
            }
            if (what == 2 || what == 3) {
                std::string text = srec_line('0', 0, 2, {'H', 'D'}) + "\r\n";
                for (uint32_t k = 0; k < 80; ++k) {
                    const bytes d = pattern(24, k + 30);
                    text += srec_line('2', 0x1000 + 24 * k, 3, d) + "\r\n";
                    for (size_t i = 0; i < d.size(); ++i) mot_image[0x1000 + 24 * k + static_cast<uint32_t>(i)] = d[i];
                }
                text += srec_line('8', 0x1000, 3, {}) + "\n";
                to_send["PROG.MOT"] = bytes(text.begin(), text.end());
                const char map[] = "R ROM H:00000000\r\n";
                write_whole(s.out / "PROG.MAP", bytes(map, map + sizeof map - 1));
            }
            for (const auto &[name, content] : to_send) {
                write_whole(s.out / name, content);
                messages += 2 + static_cast<int>(content.size() / 400);
                if (name == "CONFIG.VQX") at_station[name] = config_as_sent(content);
                else if (name != "PROG.MOT") at_station[name] = content;
            }
        }
        const int stations = kind == op::poll ? 1 + pick % 3 : 1;
        for (int i = 0; i < stations; ++i) {
            emu::station_config c = sc;
            c.id = std::string("ST000") + static_cast<char>('1' + i);
            ls.emu.add_station(c);
            tvk_idtbladd(c.id.c_str());
        }
        m.line = &ls.line;
        ls.peer.mutate = std::ref(m);
        if (progress) tvk_setmsgproc([](uintptr_t, uint32_t, uint32_t, int32_t) {});

        // The deadline of the call, in virtual time: every message with its
        // retries, and as much again for each spoiled answer, plus the delays.
        const uint32_t start = ls.line.now();
        auto bound = [&] {
            const uint32_t per = static_cast<uint32_t>(retries + 2) * (T + 200);
            return static_cast<uint32_t>(messages + 2) * per * 2 + m.spoiled * per * 2 + m.delays + 5000;
        };
        ls.peer.before_turn = [&bound, start](vline::line &l) {
            FUZZ_CHECK(l.now() - start <= bound(), "the call ends within its deadlines (virtual time " +
                                                       std::to_string(l.now() - start) + " ms)");
        };

        tvk_rcvprm rp{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, static_cast<int32_t>(served.size()), 0};
        // One more file than match now and then: the search ends first and
        // the transfer stays open for a later call.
        const int32_t announced = static_cast<int32_t>(to_send.size()) + ((pick & 0x40) ? 1 : 0);
        tvk_sndprm sp{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, announced, 0, 0, 15};
        if (progress) {
            int32_t total = 0;
            for (const auto &f : served) total += static_cast<int32_t>(f.second.size());
            for (const auto &f : to_send) total += static_cast<int32_t>(f.second.size());
            rp.total_bytes = sp.total_bytes = total;
        }
        switch (kind) {
        case op::poll: {
            int32_t pos = 1;
            r = tvk_polling(&pos, 1 + (sizes & 15));
            FUZZ_CHECK(r == -1 || (r >= 0 && r <= stations), "a poll gives -1 or the number that answered");
            FUZZ_CHECK(pos >= 1 && pos <= stations, "the position stays on the ring");
            break;
        }
        case op::recv:
            r = tvk_filerecv(s.in.c_str(), &rp);
            FUZZ_CHECK(r == 0 || r == -1, "a receive gives 0 or -1");
            break;
        case op::send:
            r = tvk_filesend((s.out / "*").c_str(), &sp);
            FUZZ_CHECK(r == 0 || r == -1, "a send gives 0 or -1");
            break;
        case op::disconnect: {
            tvk_discprm d{{'S', 'T', '0', '0', '0', '1'}};
            r = tvk_disconnect(sizes & 1, &d);
            FUZZ_CHECK(r == 0 || r == -1, "a disconnect gives 0 or -1");
            break;
        }
        }
        took = ls.line.now() - start;
        check_error_word(r);
        if (m.hung_up_at) {
            FUZZ_CHECK(r == -1 && (tvk_geterrinf() & TVK_ERR_LINEGONE), "a line that hangs up fails the call as gone");
            FUZZ_CHECK(ls.line.now() - *m.hung_up_at <= 100, "at once");
        }
        FUZZ_CHECK(r >= 0 || tvk_geterrinf() != 0, "a failure says why in the error word");
        FUZZ_CHECK(ls.longest_host_message() <= 4200, "no host frame past the protocol's limit");

        if (kind == op::send && r == 0) {
            const emu::station_store &st = ls.emu.store(0);
            std::map<std::string, const emu::stored_file *> whole;
            for (const emu::stored_file &f : st.files)
                if (f.complete && !f.aborted) whole[f.name] = &f;
            for (const auto &[name, content] : to_send) {
                FUZZ_CHECK(whole.count(name) == 1, "a send reported whole delivered " + name);
                const emu::stored_file &f = *whole[name];
                if (name == "PROG.MOT") {
                    const emu::srec_image img = emu::decode_srecord_stream(f.data);
                    FUZZ_CHECK(img.ok() && img.memory == mot_image, "the S-records arrive as converted");
                } else {
                    FUZZ_CHECK(f.data == at_station[name], name + " arrives as it was sent");
                }
            }
        }

        // The receive's files.
        FUZZ_CHECK(entries(s.jail) == std::vector<std::string>{"in"}, "nothing beside the target directory");
        for (const std::string &name : entries(s.in)) {
            FUZZ_CHECK(fsys::is_regular_file(s.in / name), name + " is a plain file");
            FUZZ_CHECK(name_acceptable(name), "'" + name + "' passes the name rules");
            const bool known = served.count(name) == 1;
            FUZZ_CHECK(known || m.injected_names.count(name) == 1, "'" + name + "' is a name a header carried");
            const std::optional<bytes> content = read_whole(s.in / name);
            if (known) {
                FUZZ_CHECK(content == served[name], name + " is kept only whole and as served");
            } else {
                bool any = false;
                for (const auto &f : served) any |= content == f.second;
                FUZZ_CHECK(any, name + " (an injected header) holds a whole served file");
            }
        }

        // The next call: late answers have long arrived, the misconduct is
        // over, the stations have given up asking for answers (a station
        // left waiting sends DLE ENQ for a while), a fresh station answers.
        ls.peer.mutate = nullptr;
        ls.peer.before_turn = nullptr;
        ls.line.advance(m.delays + 4 * T);
        if (m.hung_up_at) {  // gone until the port is closed
            tvk_close();
            tvk_comprm again_settings = settings(reply_ms, retries);
            FUZZ_CHECK(tvk_open(0, &again_settings) == 0, "the port opens again after a hang-up");
        }
        for (int i = 0; i < 100 && ls.emu.next_deadline(); ++i) ls.line.advance(T);
        ls.emu.add_station([] {
            emu::station_config c;
            c.id = "NEXT01";
            return c;
        }());
        tvk_idtblclr();
        tvk_idtbladd("NEXT01");
        int32_t pos = 1;
        const int32_t again = tvk_polling(&pos, 1);
        FUZZ_CHECK(again == 1, "the next call works (poll gave " + std::to_string(again) + ", error word " +
                                   std::to_string(tvk_geterrinf()) + ")");
        // And the same kind of call to the same station, on a quiet line.
        if (kind == op::recv) {
            s.clear();
            const int32_t rr = tvk_filerecv(s.in.c_str(), &rp);
            FUZZ_CHECK(rr == 0, "the next receive works (gave " + std::to_string(rr) + ", error word " +
                                    std::to_string(tvk_geterrinf()) + ")");
            for (const auto &[name, content] : served) FUZZ_CHECK(read_whole(s.in / name) == content, name + " arrives");
        }
        if (kind == op::send) {
            s.clear();
            write_whole(s.out / "NEXT.BIN", pattern(3000, 77));
            tvk_sndprm np{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, 1, 0, 0, 0};
            const int32_t sr = tvk_filesend((s.out / "NEXT.BIN").c_str(), &np);
            FUZZ_CHECK(sr == 0, "the next send works (gave " + std::to_string(sr) + ", error word " +
                                    std::to_string(tvk_geterrinf()) + ")");
            const emu::station_store &st = ls.emu.store(0);
            FUZZ_CHECK(!st.files.empty() && st.files.back().whole() && st.files.back().data == pattern(3000, 77),
                       "and the file arrives whole");
        }
    }
    (void)took;

    return 0;
}
