/*
 * Loads the files a station serves into memory and writes the files it receives to disk. For
 * serving, a directory is filtered down to regular files with acceptable names, sorted, and then
 * read whole. For storing, the raw bytes are written first; when is_mot_name accepts the name,
 * they are also decoded and three derived files are added beside them. Output goes through
 * write_file, which fills a temporary file and then renames it, so a final name does not appear
 * half written. The calls share no state except the file system.
 */
#include "tools/station/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emulator/srecord_decode.h"
#include "tools/common/names.h"
#include "tools/common/usage.h"

namespace tvk::tool {

using namespace tvk::emu;
namespace fs = std::filesystem;

namespace {

// False means the file could not be opened; an empty file gives true and an empty out. The stream
// buffer iterators copy raw bytes, so whitespace and line ends survive.
bool read_file(const std::string &path, bytes &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string hex32(uint32_t v) { return format("0x%08X", v); }

// Contiguous address ranges [from, to) of a decoded image.
std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const srec_image &img) {
    std::vector<std::pair<uint32_t, uint32_t>> rs;
    for (const auto &entry : img.memory) {
        uint32_t addr = entry.first;
        // One pass is enough because memory is walked in ascending address order: an address equal
        // to the exclusive end of the last range extends it, any other opens a new range.
        // Addresses 0x100, 0x101, 0x200 give [0x100, 0x102) and [0x200, 0x201).
        if (!rs.empty() && rs.back().second == addr) ++rs.back().second;
        else rs.emplace_back(addr, addr + 1);
    }
    return rs;
}

// Motorola S-record text of the image: S0 with the name, S3 lines of up to
// 32 bytes, S7 with the end address.
std::string srec_text(const srec_image &img, const std::string &header) {
    std::string out;
    auto line = [&out](char type, uint32_t address, int addr_bytes, const uint8_t *data, size_t n) {
        uint8_t count = static_cast<uint8_t>(addr_bytes + n + 1);
        uint8_t sum = count;
        out += 'S';
        out += type;
        out += format("%02X", count);
        for (int k = addr_bytes - 1; k >= 0; --k) {
            uint8_t v = static_cast<uint8_t>(address >> (8 * k));
            sum = static_cast<uint8_t>(sum + v);
            out += format("%02X", v);
        }
        for (size_t k = 0; k < n; ++k) {
            sum = static_cast<uint8_t>(sum + data[k]);
            out += format("%02X", data[k]);
        }
        // The checksum is the ones' complement of the low byte of the sum over count, address and
        // data. An S7 line for address 0 sums to 05 and ends in FA: S70500000000FA.
        out += format("%02X\n", static_cast<uint8_t>(~sum));
    };
    line('0', 0, 2, reinterpret_cast<const uint8_t *>(header.data()), std::min<size_t>(header.size(), 60));
    // Going range by range keeps gaps out of the text. A range of 40 bytes becomes one line of 32
    // and one of 8, the second addressed at from + 32.
    for (const auto &[from, to] : ranges_of(img)) {
        bytes data = img.read(from, to - from);
        for (size_t k = 0; k < data.size(); k += 32)
            line('3', from + static_cast<uint32_t>(k), 4, data.data() + k, std::min<size_t>(32, data.size() - k));
    }
    line('7', img.end_address, 4, nullptr, 0);
    return out;
}

// NAME.MOT.img (bytes from the lowest address to the highest, gaps 0xFF),
// NAME.MOT.srec (S-record text) and NAME.MOT.txt (ranges and checks).
std::string store_decoded(const std::string &path, const stored_file &f) {
    srec_image img = decode_srecord_stream(f.data);
    // An image without bytes gets low and high 0, so the flat image is empty; otherwise high is
    // one past the last byte.
    uint32_t low = img.memory.empty() ? 0 : img.memory.begin()->first;
    uint32_t high = img.memory.empty() ? 0 : img.memory.rbegin()->first + 1;
    bytes flat = img.read(low, high - low);
    write_file(path + ".img", flat.data(), flat.size());
    std::string text = srec_text(img, f.name);
    write_file(path + ".srec", text.data(), text.size());
    std::string info = "file " + f.name + "\nrecords " + std::to_string(img.records.size()) + "\n";
    for (const auto &rg : ranges_of(img)) info += "range " + hex32(rg.first) + " " + hex32(rg.second) + "\n";
    info += "image " + path + ".img, " + std::to_string(flat.size()) + " bytes from " + hex32(low) + "\n";
    info += "bad_checksums " + std::to_string(img.bad_checksums) + "\n";
    info += std::string("end_record ") + (img.end_seen ? "yes" : "no") + "\n";
    info += std::string("end_checks ") + (img.end_check_ok ? "ok" : "MISMATCH") + " (computed sum " +
            hex32(img.running_sum) + " xor " + hex32(img.running_xor) + ", end record " + hex32(img.end_sum) + " " +
            hex32(img.end_xor) + ")\n";
    if (!img.error.empty()) info += "error " + img.error + "\n";
    write_file(path + ".txt", info.data(), info.size());
    return "; image " + std::to_string(flat.size()) + " bytes at " + hex32(low) +
           (img.ok() ? ", checks ok" : ", CHECKS FAILED");
}

}  // namespace

std::vector<served_file> load_served(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir), ec);
    if (ec) throw usage_error{"serve=" + dir + ": " + ec.message()};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw usage_error{"serve=" + dir + ": " + ec.message()};
        std::error_code e;
        // An entry whose type cannot be queried counts as not regular and is left out silently.
        if (!it->is_regular_file(e)) continue;
        std::string n = it->path().filename().string();
        if (!is_8_3(n) || !is_plain_name(n)) {
            fprintf(stderr, "tarvik-station: %s/%s is not an 8.3 name; not served\n", dir.c_str(), n.c_str());
            continue;
        }
        names.push_back(n);
    }
    // Directory iteration has no defined order; without the sort the serving order could differ
    // between machines.
    std::sort(names.begin(), names.end());
    std::vector<served_file> files;
    for (const std::string &n : names) {
        served_file f;
        f.name = n;
        if (!read_file(dir + "/" + n, f.data)) throw usage_error{"cannot read " + dir + "/" + n};
        files.push_back(std::move(f));
    }
    return files;
}

bool write_file(const std::string &path, const void *data, size_t n) {
    std::string tmp = path + ".part";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    out.close();
    // Tested after close, because buffered data may reach the disk only then and a full disk would
    // show up late.
    if (!out) return false;
    // The temporary file sits in the same directory, so the rename stays within one directory and
    // replaces an older file of that name.
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string store_file(const std::string &id, const std::string &dir, const stored_file &f) {
    std::string path = dir + "/" + f.name;
    if (!write_file(path, f.data.data(), f.data.size())) {
        fprintf(stderr, "tarvik-station: %s: cannot write %s: %s\n", id.c_str(), path.c_str(), strerror(errno));
        return {};
    }
    std::string line = f.name + " " + std::to_string(f.data.size()) + " bytes -> " + path;
    if (is_mot_name(f.name)) line += store_decoded(path, f);
    return line;
}

}  // namespace tvk::tool
