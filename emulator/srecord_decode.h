// Decoder of the converted S-record stream a station receives for a ".MOT"
// file: binary records 'S', '3' (data) or '9' (end), 16-bit length, 32-bit
// address, data, checksum, LF; an extra leading 'S' marks the first record
// after a header line (and resets the running check values).
//
// It rebuilds the memory image and checks each record's checksum and the end
// record's running sum / XOR of the data records' six check words.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvk::emu {

struct srec_record {
    size_t offset = 0;        // of the record's 'S' in the stream
    char type = 0;            // '3' or '9'
    bool after_header = false;  // preceded by the extra 'S'
    uint32_t address = 0;
    std::vector<uint8_t> data;  // end record: the sum and XOR words as sent
    bool checksum_ok = false;
};

struct srec_image {
    std::map<uint32_t, uint8_t> memory;  // address -> byte of the data records
    std::vector<srec_record> records;
    bool end_seen = false;
    uint32_t end_address = 0;
    uint32_t end_sum = 0, end_xor = 0;            // as the end record carries them
    uint32_t running_sum = 0, running_xor = 0;    // as computed here, when the end record came
    bool end_check_ok = false;
    int bad_checksums = 0;
    std::string error;  // first structural fault; empty when the stream parsed to its end

    // Every record parsed, checksums right, an end record whose check matches.
    bool ok() const { return error.empty() && bad_checksums == 0 && end_seen && end_check_ok; }
    // `n` bytes from `address` (missing bytes as 0xFF, as erased memory).
    std::vector<uint8_t> read(uint32_t address, size_t n) const;
};

// Decodes a whole stream; `sum` / `xor_` are the running values before it
// (a stream without a header goes on from the previous file's values).
srec_image decode_srecord_stream(const std::vector<uint8_t> &stream, uint32_t sum = 0, uint32_t xor_ = 0);

}  // namespace tvk::emu
