// What every fuzz target shares: the library back at its load state for each
// input, the port open on the virtual line (virtual clock), a station
// emulator answering on it through a hook that may change each answer, a
// scratch directory, a reader of the fuzz input, and the invariant check
// that reports a broken rule as a crash (so libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/line_emulator.h"
#include "tests/support/virtual_line.h"
#include "tarvik32.h"
#include "tests/support/mutating_peer.h"

namespace tvk::fuzz {

namespace fsys = std::filesystem;
using bytes = std::vector<uint8_t>;

// A broken invariant: prints what and where, then aborts.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                                              \
    do {                                                                    \
        if (!(cond)) ::tvk::fuzz::fail(__FILE__, __LINE__, std::string(#cond) + ": " + (what)); \
    } while (0)

// Reads the fuzz input front to back; past its end every read gives 0.
class input {
public:
    input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    size_t left() const { return empty() ? 0 : static_cast<size_t>(end_ - p_); }
    uint8_t byte() { return empty() ? 0 : *p_++; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    bytes take(size_t n) {
        n = std::min(n, left());
        bytes b(p_, p_ + n);
        p_ += n;
        return b;
    }
    bytes rest() { return take(left()); }

private:
    const uint8_t *p_, *end_;
};

// Every static of the library back to its value at load, the port closed.
void reset_library();

// Settings of the exchanges: poll 100 ms, reply `reply_ms` (the receiver
// waits twice that), `retries` retries.
tvk_comprm settings(int reply_ms, int retries);

// A scratch directory of this process, emptied for every input:
//   root/jail/in   the target of a receive (jail holds nothing else)
//   root/out       files to send
struct scratch {
    fsys::path root, jail, in, out;
    void clear();  // empties in and out, removes anything else in jail
    static scratch &get();
};

using arrival = test::mutating_peer::arrival;

// The port open on the virtual line with stations of the emulator answering.
class line_session {
public:
    explicit line_session(tvk_comprm s, emu::line_config lc = {});
    ~line_session();
    emu::line_emulator emu;
    vline::line line;
    test::mutating_peer peer{line, emu};  // its `mutate` changes what the stations send
    // Host frames as the stations heard them, and how long the longest was.
    size_t longest_host_message() const;
    int32_t open_result = 0;
};

// The whole of a file, or nullopt.
std::optional<bytes> read_whole(const fsys::path &p);
void write_whole(const fsys::path &p, const bytes &data);
// Entry names of a directory, sorted.
std::vector<std::string> entries(const fsys::path &p);

// One S-record text line (no line end): type, address of abytes bytes, data.
std::string srec_line(char type, uint32_t address, int abytes, const bytes &data);
// A configuration file as the station must hold it after the send:
// 256-byte pieces, a line ending CR LF as LF NUL, letters a..z upper-cased.
bytes config_as_sent(const bytes &file);

// The result codes and error bits an exchange may report.
constexpr uint32_t DOCUMENTED_ERROR_BITS = 0x0100 | 0x0200 | 0x0400 | 0x0800 | 0x1000 | 0x2000 | 0x4000;
void check_error_word(int32_t result);

}  // namespace tvk::fuzz
