/*
 * Turns the library's error word into phrases for people and short labels for metrics. One walk
 * over the bits serves both: the public functions pass the list they want filled and null for the
 * other. Bits with one meaning come from a table; the two file bits depend on the kind of exchange
 * and are handled apart.
 */
#include "tools/collector/causes.h"

#include "tarvik32.h"

namespace tvk::collector {

namespace {

struct cause {
    uint32_t bit;
    const char *label;
    const char *words;
};

// The table order is the order of the output, whatever the bit values; the file causes follow
// after these.
constexpr cause CAUSES[] = {
    {TVK_ERR_LINEGONE, "line_gone", "the line is gone (device closed or hung up, connection dropped)"},
    {TVK_ERR_NORESP, "no_response", "the station stopped answering"},
    {TVK_ERR_PROTO, "protocol", "protocol error: retries used up, a frame out of sequence or an unexpected answer"},
    {TVK_ERR_PEEREOT, "station_eot", "the station ended the exchange (DLE EOT)"},
    {TVK_ERR_PEERABORT, "station_abort", "the station abandoned the file"},
};

// FOPEN and FREAD say different things on the two sides of a transfer.
void file_causes(uint32_t w, exchange_kind kind, std::vector<std::string> *words, std::vector<std::string> *labels) {
    const bool open = w & TVK_ERR_FOPEN, read = w & TVK_ERR_FREAD;
    auto add = [&](const char *label, const char *text) {
        if (words) words->push_back(text);
        if (labels) labels->push_back(label);
    };
    // When receiving, both bits together mean a failed write and give one cause, not two. On the
    // other kinds the same pair gives file_open and file_read.
    if (kind == exchange_kind::receive) {
        if (open && read) add("write", "a received block could not be written to the disk");
        else if (open) add("file_open", "the received file could not be created (its name or the folder)");
        else if (read) add("file_read", "the file could not be read");
        return;
    }
    if (open)
        add("file_open",
            "the file could not be opened: missing, unreadable, not an 8.3 name, a .MOT without its .MAP, or a "
            "CONFIG.VQX that does not start with CONFIG.VQX");
    if (read) add("file_read", "the file could not be read or converted");
}

void collect(uint32_t w, exchange_kind kind, std::vector<std::string> *words, std::vector<std::string> *labels) {
    for (const cause &c : CAUSES)
        if (w & c.bit) {
            if (words) words->push_back(c.words);
            if (labels) labels->push_back(c.label);
        }
    file_causes(w, kind, words, labels);
}

}  // namespace

std::vector<std::string> causes_of(uint32_t error_word, exchange_kind kind) {
    std::vector<std::string> out;
    collect(error_word, kind, &out, nullptr);
    return out;
}

// Empty when no known bit is set.
std::string causes_text(uint32_t error_word, exchange_kind kind) {
    std::string out;
    for (const std::string &c : causes_of(error_word, kind)) out += (out.empty() ? "" : "; ") + c;
    return out;
}

std::vector<std::string> cause_labels(uint32_t error_word, exchange_kind kind) {
    std::vector<std::string> out;
    collect(error_word, kind, nullptr, &out);
    // Also reached when only bits without an entry are set, so the caller gets at least one label
    // to count under.
    if (out.empty()) out.push_back("other");
    return out;
}

}  // namespace tvk::collector
