// The text line reader alone: any bytes, any piece length. Read back line by
// line and with the line ends undone (LF NUL from CR LF, LF NUL from LF),
// the pieces must give the file exactly: nothing lost, nothing invented,
// every piece within its length, every call moving on.
#include <cstring>

#include "fuzz/harness.h"
#include "transfer/file_reader.h"
#include "transfer/text_line.h"

using namespace tvk;
using namespace tvk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const int len = 1 + in.byte() % 300;
    bytes text = in.rest();
    if (text.empty()) return 0;
    const fsys::path path = scratch::get().out / "LINES.TXT";
    write_whole(path, text);
    static file_reader f;
    FUZZ_CHECK(reader_open(f, fs::system_calls, path.c_str()) == RESULT_OK, "the file opens");

    bytes back;
    std::vector<char> buf(static_cast<size_t>(len) + 2);
    for (size_t turn = 0;; ++turn) {
        FUZZ_CHECK(turn <= text.size() + 1, "the reader moves on");
        const long before = static_cast<long>(f.consumed);
        std::memset(buf.data(), 0x7E, buf.size());
        long consumed = -1;
        FUZZ_CHECK(read_text_line(f, buf.data(), len, &consumed) == RESULT_OK, "a whole file always reads");
        const long k = static_cast<long>(f.consumed) - before;
        FUZZ_CHECK(consumed == k, "the count of bytes taken is told right");
        FUZZ_CHECK(k >= 0 && k <= len, "a piece holds at most len bytes");
        if (k == 0) {
            FUZZ_CHECK(static_cast<size_t>(before) == text.size(), "nothing read only at the end");
            FUZZ_CHECK(buf[0] == 0x7E, "the buffer is left as it was at the end");
            break;
        }
        const char *b = buf.data();
        const void *lf = std::memchr(b, '\n', static_cast<size_t>(k));
        if (lf == nullptr) {
            back.insert(back.end(), b, b + k);  // a piece without a line end
            FUZZ_CHECK(k == len || static_cast<size_t>(before + k) == text.size(), "short only at the end");
            continue;
        }
        const long at = static_cast<const char *>(lf) - b;
        // CR LF came back as LF NUL in the same two bytes; LF as LF, then NUL.
        if (at == k - 2 && b[k - 1] == '\0') {
            back.insert(back.end(), b, b + at);
            back.push_back('\r');
            back.push_back('\n');
        } else {
            FUZZ_CHECK(at == k - 1, "the piece ends at its line feed");
            FUZZ_CHECK(b[k] == '\0', "a line ending LF is terminated after it");
            back.insert(back.end(), b, b + k);
        }
    }
    reader_close(f);
    FUZZ_CHECK(back == text, "the lines give the file back exactly");
    return 0;
}
