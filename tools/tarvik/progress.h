// The progress display: a bar on a terminal, plain lines elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tvk::tool {

struct progress_state {
    bool enabled = false;   // show anything at all
    bool terminal = false;  // bar (else plain lines)
    bool every = false;     // a line per message
    bool bar_drawn = false;
    std::string file;            // current file name
    int last_percent_line = -1;  // last percentage printed as a plain line
    std::vector<std::string> files_seen;
    uint32_t percent = 0;
    int32_t done = 0;
    int32_t total = 0;
    bool past_total = false;  // more bytes moved than the announced total: shown as 100 %
    bool timing = false;      // started holds the time of the first message
    std::chrono::steady_clock::time_point started{};
};
extern progress_state g_progress;

// One progress message of the library (wParam percent, lParam bytes done).
void on_progress(uint32_t percent, int32_t done);
// Ends a drawn bar with its newline.
void end_progress_line();
// What the display could not show: a total that was announced too small.
std::vector<std::string> progress_notes(const char *whose_total);

constexpr uint32_t PROGRESS_MESSAGE = 0x8001;  // WM_APP + 1

}  // namespace tvk::tool
