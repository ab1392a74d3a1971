// Send-file preparation through the real send, to a station that
// acknowledges everything: a binary file, a CONFIG.VQX, an S-record file
// built from records (with its .MAP), or any text as a .MOT.
//   - binary and CONFIG.VQX: the header announces the file's length and
//     exactly that many bytes go out; the station holds the file (upper-cased
//     lines, CR LF as LF NUL, for the configuration file);
//   - S-records: the stream decodes with the station's decoder to exactly the
//     records the rules keep (those below the map's limit, in order), with
//     good checksums and an end record that checks; nothing past the limit;
//   - any text as .MOT: sent whole, or abandoned as a read failure; what
//     went out decodes and stays below the limit.
#include <cstring>
#include <map>
#include <string>

#include "emulator/srecord_decode.h"
#include "fuzz/harness.h"

using namespace tvk;
using namespace tvk::fuzz;

namespace {

constexpr char ID[] = "PREP01";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const uint8_t kind = in.byte() % 4;
    scratch &s = scratch::get();
    s.clear();

    std::string name;
    bytes file;
    bytes expected;                        // binary / configuration: what the station must hold
    std::map<uint32_t, uint8_t> image;     // S-records: the memory the kept records give
    uint32_t limit = 0;
    bool refused = false;                  // the preparation must refuse the file
    if (kind == 0) {
        name = "DATA.BIN";
        file = in.take(9000);
        expected = file;
    } else if (kind == 1) {
        name = "CONFIG.VQX";
        const bool magic = (in.byte() & 7) != 0;
        file = in.take(6000);
        if (magic) {
            const char m[] = "CONFIG.VQX";
            file.insert(file.begin(), m, m + 10);
        }
        refused = file.size() < 10 || std::memcmp(file.data(), "CONFIG.VQX", 10) != 0;
        expected = config_as_sent(file);
    } else {
        name = "PROG.MOT";
        static const uint32_t limits[] = {0, 0x100, 0x8000, 0x10000, 0x7FFFFFFF};
        limit = limits[in.byte() % 5];
        char mapline[64];
        std::snprintf(mapline, sizeof mapline, "R ROM H:%08X\r\n", limit);
        write_whole(s.out / "PROG.MAP", bytes(mapline, mapline + std::strlen(mapline)));
        if (kind == 2) {
            std::string text = srec_line('0', 0, 2, {'F', 'Z'}) + "\r\n";
            const size_t records = in.byte() % 40;
            for (size_t r = 0; r < records && !in.empty(); ++r) {
                const uint8_t t = in.byte();
                const int abytes = 2 + t % 3;  // S1, S2, S3
                uint32_t address = in.u32();
                if (abytes < 4) address &= (1u << (8 * abytes)) - 1;
                const bytes d = in.take(in.byte() % 33);
                text += srec_line(static_cast<char>('1' + t % 3), address, abytes, d) + ((t & 0x80) ? "\n" : "\r\n");
                if (limit == 0 || address < limit)
                    for (size_t i = 0; i < d.size(); ++i) image[address + static_cast<uint32_t>(i)] = d[i];
            }
            text += srec_line('7', 0, 4, {}) + "\r\n";
            file.assign(text.begin(), text.end());
        } else {
            file = in.take(6000);
        }
    }
    write_whole(s.out / name, file);

    int32_t r;
    emu::stored_file got;
    bool stored = false;
    size_t longest = 0;
    {
        line_session ls(settings(500, 1));
        emu::station_config sc;
        sc.id = ID;
        ls.emu.add_station(sc);
        tvk_sndprm prm{{'P', 'R', 'E', 'P', '0', '1'}, {0, 0}, 0, 1, static_cast<int32_t>(file.size()), 0, 0};
        r = tvk_filesend((s.out / name).c_str(), &prm);
        check_error_word(r);
        const emu::station_store &st = ls.emu.store(0);
        if (!st.files.empty()) {
            got = st.files[0];
            stored = true;
        }
        longest = ls.longest_host_message();
        if (!refused) {
            FUZZ_CHECK(st.announced_file_count == 1, "the request announces one file");
            FUZZ_CHECK(st.announced_total_bytes == file.size(), "and the caller's total");
        }
    }
    FUZZ_CHECK(longest <= 4200, "no host frame past the protocol's limit");
    const uint32_t word = static_cast<uint32_t>(tvk_geterrinf());

    if (refused) {
        FUZZ_CHECK(r == -1 && (word & TVK_ERR_FOPEN) && !stored, "a refused configuration file goes nowhere");
        return 0;
    }
    if (kind == 3 && r == -1) {
        // Text the converter cannot take: the block goes out abandoned.
        FUZZ_CHECK(word == TVK_ERR_FREAD, "a conversion failure is a read failure");
        FUZZ_CHECK(stored && got.aborted && !got.complete, "and the file is abandoned on the line");
    } else {
        FUZZ_CHECK(r == 0 && word == 0, "a file the station acknowledges is sent");
        FUZZ_CHECK(stored && got.complete && !got.aborted, "it arrives complete");
        FUZZ_CHECK(got.declared_length == file.size(), "the header announces the file's length");
    }
    if (kind <= 1) {
        FUZZ_CHECK(got.data.size() == got.declared_length, "exactly the announced length goes out");
        FUZZ_CHECK(got.data == expected, "the station holds the file as the rules make it");
        return 0;
    }
    const emu::srec_image img = emu::decode_srecord_stream(got.data);
    if (kind == 2) {
        FUZZ_CHECK(img.ok(), "the converted stream decodes and checks: " + img.error);
        FUZZ_CHECK(img.memory == image, "exactly the records the rules keep");
    } else {
        FUZZ_CHECK(img.bad_checksums == 0, "every converted record's checksum holds");
        if (r == 0) FUZZ_CHECK(img.error.empty(), "a stream sent whole parses: " + img.error);
    }
    for (const emu::srec_record &rec : img.records)
        if (limit != 0 && rec.type == '3') FUZZ_CHECK(rec.address < limit, "nothing at or past the map limit");
    return 0;
}
