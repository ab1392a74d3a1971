// The S-record converter alone: any text as a ".MOT" file, any address limit.
// Every converted record must decode (with the station's decoder) with a good
// checksum, lie below the limit, and the end record must carry the running
// sum and XOR of exactly the data records that went out.

#include "emulator/srecord_decode.h"
#include "fuzz/harness.h"
#include "transfer/file_reader.h"
#include "transfer/srecord.h"
#include "tests/support/line_access.h"

using namespace tvk;
using namespace tvk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const uint8_t flags = in.byte();
    // Zero stands for no limit, both when bit 0 of the flags is clear and when the four bytes read
    // happen to be zero.
    const int32_t limit = (flags & 1) ? static_cast<int32_t>(in.u32()) : 0;
    bytes text = in.rest();
    if (text.empty()) return 0;
    (dl().transfer.srec = srec_check{});
    const fsys::path path = scratch::get().out / "PROG.MOT";
    write_whole(path, text);
    // The reader outlives this call, so every path out of the loop leads to reader_close before
    // the next input opens it again.
    static file_reader f;
    FUZZ_CHECK(reader_open(f, fs::system_calls, path.c_str()) == RESULT_OK, "the file opens");

    bytes stream;
    size_t records = 0;
    long pos = 0;
    for (;;) {
        uint8_t out[SREC_RECORD_MAX + 16];
        // Set afresh each turn, so a code left from the previous record cannot pass for this
        // one's.
        int result = 99;
        const int n = convert_srecord(dl().transfer.srec, out, f, &result, limit);
        FUZZ_CHECK(result == SREC_DATA || result == SREC_END || result == SREC_ERROR || result == SREC_LEFT_OUT,
                   "a documented result code");
        FUZZ_CHECK(n >= 0 && n <= SREC_RECORD_MAX, "a record fits SREC_RECORD_MAX");
        // The only way out of the loop: the end of the text must also come back as SREC_ERROR, and
        // an end record does not stop the conversion.
        if (result == SREC_ERROR) {
            FUZZ_CHECK(n == 0, "nothing written on error");
            break;
        }
        const long now = static_cast<long>(f.consumed);
        // Strict progress bounds the loop by the file's length.
        FUZZ_CHECK(now > pos, "every record consumes input");
        pos = now;
        if (result == SREC_LEFT_OUT) {
            FUZZ_CHECK(n == 0, "nothing written for a record left out");
            continue;
        }
        FUZZ_CHECK(n >= 10, "a converted record has its fixed fields");
        stream.insert(stream.end(), out, out + n);
        ++records;
        FUZZ_CHECK(records <= text.size(), "at most one record per input line");
    }
    reader_close(f);

    // Records converted before an error are still decoded and checked.
    const emu::srec_image img = emu::decode_srecord_stream(stream);
    FUZZ_CHECK(img.error.empty(), "the converted stream parses: " + img.error);
    FUZZ_CHECK(img.bad_checksums == 0, "every converted checksum holds");
    FUZZ_CHECK(img.records.size() == records, "one decoded record per converted record");
    for (const emu::srec_record &r : img.records) {
        // Compared unsigned: a limit read as 0x80000000 is negative in limit but counts as
        // 2147483648 here.
        if (limit != 0)
            FUZZ_CHECK(r.address < static_cast<uint32_t>(limit), "nothing at or past the map limit goes out");
        // Type and count take four characters and each byte two, so 44 characters could hold at
        // most 20 bytes.
        if (r.type == '3') FUZZ_CHECK(r.data.size() <= (SREC_LINE_MAX - 4) / 2, "no more data than the line held");
    }
    // Text that fails before its end record leaves no sums to compare.
    if (img.end_seen) FUZZ_CHECK(img.end_check_ok, "the end record carries the sums of the records sent");
    return 0;
}
