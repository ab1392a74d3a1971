/*
 * Gives each fuzz run a clean library, a port open on a virtual line, scratch directories, and the
 * expected bytes to compare results with. A session resets the library's shared state, installs
 * the line and then opens the port, and its destructor undoes this with the close first. The
 * scratch directory is made once per process and only emptied between uses. The record and
 * configuration builders compute, apart from the library's own conversion code, what a file should
 * look like. A failed check ends in an abort, so nothing after it runs.
 */
#include "fuzz/harness.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "control/control.h"
#include "link/link.h"
#include "port/port.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::fuzz {

void fail(const char *file, int line, const std::string &what) {
    std::fprintf(stderr, "\nINVARIANT BROKEN at %s:%d\n  %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

void reset_library() {
    // The close must come before the port record is overwritten, because the record's is_open flag
    // is what tells that a port is still open.
    if (dl().port.record.is_open) tvk_close();
    dl().port.record = port_record{};
    dl().port.comm_errors = 0;
    dl().control.error_word = 0;
    dl().control.stop_flag.store(0);
    show_file_name(dl(), nullptr);
    dl().control.progress_record = progress_counts{};
    dl().control.progress_window = 0;
    dl().control.progress_message = 0;
    link_reset(dl());
    transfer_reset(dl());
    tvk_idtblclr();
    tvk_setmsgproc(nullptr);
}

tvk_comprm settings(int reply_ms, int retries) { return tvk_comprm{3, 0, 0, 1, 100, reply_ms, retries, 0, 0}; }

scratch &scratch::get() {
    static scratch s = [] {
        scratch n;
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tvk-fuzz-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fail(__FILE__, __LINE__, "mkdtemp");
        n.root = tmpl;
        n.jail = n.root / "jail";
        n.in = n.jail / "in";
        n.out = n.root / "out";
        fsys::create_directories(n.in);
        fsys::create_directories(n.out);
        std::atexit([] {
            std::error_code ec;
            fsys::remove_all(get().root, ec);
        });
        return n;
    }();
    return s;
}

void scratch::clear() {
    std::error_code ec;
    for (const auto &e : fsys::directory_iterator(jail, ec))
        if (e.path() != in) fsys::remove_all(e.path(), ec);
    for (const fsys::path &d : {in, out}) {
        fsys::remove_all(d, ec);
        fsys::create_directories(d, ec);
    }
}

line_session::line_session(tvk_comprm s, emu::line_config lc) : emu(lc) {
    reset_library();
    line.install();
    open_result = tvk_open(0, &s);
    FUZZ_CHECK(open_result == 0, "the port opens on the virtual line");
    // Forgets whatever opening the port sent, so that later readings of the sent bytes cover only
    // the exchange.
    line.clear_sent();
}

// Closes while the line is still installed and the members are still alive; they are destroyed
// only after this body.
line_session::~line_session() {
    if (dl().port.record.is_open) tvk_close();
    line.uninstall();
    port_use_backend(dl(), nullptr);
}

size_t line_session::longest_host_message() const {
    // With the largest possible gap and all bytes fed at time 0, no frame is dropped for its
    // timing. Lengths are counted with DLE doubling removed, and frames with a bad block check
    // count too.
    emu::unit_decoder dec(0xFFFFFFFFu);
    std::vector<emu::unit> units;
    const bytes sent = line.sent_bytes();
    dec.feed(0, sent, units);
    dec.flush(0, units);
    size_t longest = 0;
    for (const emu::unit &u : units)
        if (u.kind == emu::unit_kind::frame) longest = std::max(longest, u.message.size());
    return longest;
}

// A missing file gives nullopt and an empty one an empty vector, so the two never compare equal.
std::optional<bytes> read_whole(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const fsys::path &p, const bytes &data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> entries(const fsys::path &p) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fsys::directory_iterator(p, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string hex(const bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// The low n bytes of v, highest first: be(0x1000, 3) gives 00 10 00.
bytes be(uint32_t v, int n) {
    bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

}  // namespace

std::string srec_line(char type, uint32_t address, int abytes, const bytes &data) {
    bytes body = be(address, abytes);
    body.insert(body.end(), data.begin(), data.end());
    // The count covers address, data and the checksum byte, and is itself summed. Type 8, address
    // 0x1000 in 3 bytes, no data: count 04, sum 0x14, complement EB, so S804001000EB.
    unsigned sum = static_cast<unsigned>(body.size() + 1);
    for (uint8_t v : body) sum += v;
    return std::string("S") + type + hex({static_cast<uint8_t>(body.size() + 1)}) + hex(body) +
           hex({static_cast<uint8_t>(~sum)});
}


bytes config_as_sent(const bytes &f) {
    bytes out;
    size_t pos = 0;
    while (pos < f.size()) {
        const size_t n = std::min<size_t>(256, f.size() - pos);
        size_t take = n;
        bytes piece(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
        for (size_t i = 0; i < n; ++i)
            if (piece[i] == '\n') {
                take = i + 1;
                piece.resize(take);
                // The pair keeps its length, CR LF becoming LF NUL. An LF that opens a piece stays
                // as it is, even if the previous 256-byte piece ended in CR.
                if (i > 0 && piece[i - 1] == '\r') piece[i - 1] = '\n', piece[i] = 0;
                break;
            }
        out.insert(out.end(), piece.begin(), piece.end());
        pos += take;
    }
    for (uint8_t &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    return out;
}


void check_error_word(int32_t result) {
    const uint32_t w = static_cast<uint32_t>(tvk_geterrinf());
    FUZZ_CHECK((w & ~DOCUMENTED_ERROR_BITS) == 0, "error word holds only documented bits");
    (void)result;
}

}  // namespace tvk::fuzz
