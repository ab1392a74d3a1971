// What a command reports: the outcome shared by every command and one
// result record per command, each rendered as text or as JSON fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik32.h"
#include "tools/common/json.h"
#include "tools/tarvik/files.h"

namespace tvk::tool {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;   // exchange or transfer failed
constexpr int EXIT_USAGE = 2;    // bad command line
constexpr int EXIT_PORT = 3;     // port cannot be opened
constexpr int EXIT_STOPPED = 4;  // stopped (Ctrl-C / SIGTERM)
constexpr int EXIT_NOTHING = 5;  // nothing matched / nothing answered / nothing to receive

struct outcome {
    int exit_code = EXIT_OK;
    std::string message;  // one-line error (empty on success)
    std::vector<std::string> details;  // lines before the message (one per file or station concerned)
    int32_t library_result = 0;
    uint32_t error_word = 0;
    std::vector<std::string> causes;
};

// A failed library call: its causes from the error word; `file_reason` says
// why the local file named `file` could not be created or written, where the
// tool can tell.
outcome failure(int32_t r, const std::string &what, const std::string &command, const std::string &file,
                const std::string &file_reason = "");
outcome plain_failure(int exit_code, const std::string &message);

struct station_record {
    std::string id;
    tvk_cinf cinf;
};

struct poll_result {
    bool info = false;  // the info table instead of the poll list
    std::vector<std::string> polled;
    std::vector<station_record> answered;
};

// How much of a transfer's record there is to show.
enum class extent { none, nothing_to_do, refused, done };

struct recv_result {
    extent shown = extent::none;
    std::string station, dir;
    long long count = 0, bytes = 0;
    bool complete = false;  // every file received
    std::vector<file_entry> files;  // the files kept
    std::vector<std::string> notes;
};

// What became of one file of a send.
enum class send_status { sent, failed, not_sent, refused };

struct sent_file {
    file_entry file;
    send_status status = send_status::sent;
    long long line_bytes = -1;  // the bytes of its data blocks (a .MOT: converted records)
    std::string cause;          // why it was refused
};

struct send_result {
    extent shown = extent::none;
    std::string station, pattern, dir;
    long long count = 0, bytes = 0;  // as announced to the station
    int kind = 0;
    bool complete = false;
    std::vector<sent_file> files;  // the files of the transfer, in the order sent
    std::vector<std::string> notes;
};

// What became of one station of a disconnect.
struct disconnect_outcome {
    std::string id;
    bool tried = false;         // its disconnect went out (not after a stop)
    bool disconnected = false;  // it acknowledged
    int32_t result = 0;
    uint32_t error_word = 0;
    std::vector<std::string> causes;
};

struct disconnect_result {
    bool shown = false;
    bool all = false;
    std::vector<disconnect_outcome> stations;
};

// A command's outcome and its record.
struct report {
    outcome out;
    std::optional<json> fields;  // the command's own JSON fields
    std::string text;            // the command's own lines on stdout
    std::vector<std::string> notes;  // what the user should know besides (stderr in text form)
};

report render(outcome out, const poll_result &r);
report render(outcome out, const recv_result &r);
report render(outcome out, const send_result &r);
report render(outcome out, const disconnect_result &r);

}  // namespace tvk::tool
