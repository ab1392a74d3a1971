/*
 * Walks a byte stream record by record, checks framing and checksums, and builds a sparse memory
 * image beside the list of records. The first structural fault stops the walk and keeps what was
 * decoded before it, whereas a wrong checksum is only counted and the record's data still lands in
 * memory. The sum and XOR run over the data records and are compared whenever an end record
 * arrives.
 */
#include "emulator/srecord_decode.h"

#include <cstddef>
#include <cstdio>

namespace tvk::emu {

namespace {

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string at_offset(const char *what, size_t off) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s at offset %zu", what, off);
    return buf;
}

}  // namespace

std::vector<uint8_t> srec_image::read(uint32_t address, size_t n) const {
    std::vector<uint8_t> out(n, 0xFF);
    for (size_t i = 0; i < n; ++i) {
        auto it = memory.find(address + static_cast<uint32_t>(i));
        if (it != memory.end()) out[i] = it->second;
    }
    return out;
}

srec_image decode_srecord_stream(const std::vector<uint8_t> &s, uint32_t sum, uint32_t xor_) {
    srec_image img;
    size_t p = 0;
    while (p < s.size()) {
        bool header = false;
        if (s[p] == 'S' && p + 1 < s.size() && s[p + 1] == 'S') {
            // A header line came before this record: the running values start afresh.
            header = true;
            sum = 0;
            xor_ = 0;
            ++p;
        }
        if (s[p] != 'S') {
            img.error = at_offset("no record start", p);
            break;
        }
        // Eight bytes reach through the address field, so the reads of type, length and address
        // below stay inside the stream.
        if (s.size() - p < 8) {
            img.error = at_offset("record cut short", p);
            break;
        }
        char type = static_cast<char>(s[p + 1]);
        if (type != '3' && type != '9') {
            img.error = at_offset("unknown record type", p);
            break;
        }
        size_t n = (size_t{s[p + 2]} << 8) | s[p + 3];
        // Ten bytes surround the data: 'S', type, two of length, four of address, checksum and
        // line feed. With n = 3, len is 13, the checksum sits at p + 11 and the line feed at p +
        // 12.
        size_t len = n + 10;
        if (s.size() - p < len) {
            img.error = at_offset("record cut short", p);
            break;
        }
        srec_record r;
        r.offset = p;
        r.type = type;
        r.after_header = header;
        r.address = be32(&s[p + 4]);
        r.data.assign(s.begin() + static_cast<ptrdiff_t>(p + 8), s.begin() + static_cast<ptrdiff_t>(p + 8 + n));
        unsigned total = 0;
        // The sum leaves out the 'S' and covers type, length, address and data; the low byte of
        // its complement must equal the checksum byte.
        for (size_t i = p + 1; i < p + 8 + n; ++i) total += s[i];
        r.checksum_ok = static_cast<uint8_t>(~total) == s[p + 8 + n];
        if (!r.checksum_ok) ++img.bad_checksums;
        if (s[p + 9 + n] != 0x0A) {
            img.error = at_offset("record without line feed", p);
            break;
        }
        if (type == '3') {
            // Six check words from the record's 'S': its first 24 bytes, zero
            // bytes after its line feed (the block was cleared behind it).
            uint8_t w[24] = {};
            for (size_t i = 0; i < 24 && i < len; ++i) w[i] = s[p + i];
            for (int k = 0; k < 6; ++k) {
                uint32_t word = be32(&w[4 * k]);
                sum += word;
                xor_ ^= word;
            }
            for (size_t i = 0; i < n; ++i) img.memory[r.address + static_cast<uint32_t>(i)] = r.data[i];
        } else {
            img.end_seen = true;
            img.end_address = r.address;
            img.running_sum = sum;
            img.running_xor = xor_;
            if (n == 8) {
                img.end_sum = be32(&r.data[0]);
                img.end_xor = be32(&r.data[4]);
                img.end_check_ok = img.end_sum == sum && img.end_xor == xor_;
            } else {
                img.end_check_ok = false;
            }
        }
        img.records.push_back(std::move(r));
        p += len;
    }
    return img;
}

}  // namespace tvk::emu
