#include "tools/tarvik/progress.h"

#include <chrono>
#include <cstdio>

#include "tools/common/names.h"
#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"

namespace tvk::tool {

progress_state g_progress;

namespace {

using clock_type = std::chrono::steady_clock;

// Bytes as a download tool shows them: B, KiB, MiB.
std::string human(double bytes) {
    if (bytes < 1024) return format("%.0f B", bytes);
    if (bytes < 1024 * 1024) return format("%.1f KiB", bytes / 1024);
    return format("%.1f MiB", bytes / (1024 * 1024));
}

std::string clock_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    return s >= 3600 ? format("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60) : format("%ld:%02ld", s / 60, s % 60);
}

// The rate since the first message, and the time the rest takes at it.
std::string rate_and_time_left(const progress_state &p) {
    const double elapsed = std::chrono::duration<double>(clock_type::now() - p.started).count();
    if (elapsed < 0.2 || p.done <= 0) return "  --/s  --:-- left";
    const double rate = p.done / elapsed;
    const double left = p.total > p.done ? (p.total - p.done) / rate : 0.0;
    return "  " + human(rate) + "/s  " + clock_text(left) + " left";
}

// What the byte counts are of while a .MOT is sent: its text, not the
// (shorter) converted records that go on the line.
const char *unit_note(const std::string &name) { return is_mot_name(name) ? " (S-record text)" : ""; }

void draw_progress() {
    progress_state &p = g_progress;
    if (!p.enabled) return;
    const std::string &name = p.file.empty() ? std::string("...") : p.file;
    if (p.terminal) {
        constexpr int WIDTH = 20;
        int fill = static_cast<int>(p.percent * WIDTH / 100);
        std::string bar(static_cast<size_t>(fill), '#');
        bar += std::string(static_cast<size_t>(WIDTH - fill), '-');
        fprintf(stderr, "\r%s%-12s [%s] %3u%%  %s/%s%s%s", line_clear(), name.c_str(), bar.c_str(), p.percent,
                human(p.done).c_str(), human(p.total).c_str(), unit_note(p.file), rate_and_time_left(p).c_str());
        fflush(stderr);
        p.bar_drawn = true;
    } else {
        // Plain lines: one per file start and per 25 % step.
        int step = static_cast<int>(p.percent / 25) * 25;
        if (p.every || step != p.last_percent_line) {
            p.last_percent_line = step;
            fprintf(stderr, "progress: %3u%%  %d/%d bytes  %s%s\n", p.percent, p.done, p.total, name.c_str(),
                    unit_note(p.file));
        }
    }
}

}  // namespace

void end_progress_line() {
    if (g_progress.bar_drawn) {
        fputc('\n', stderr);
        g_progress.bar_drawn = false;
    }
}

void on_progress(uint32_t percent, int32_t done) {
    progress_state &p = g_progress;
    if (!p.timing) {
        p.timing = true;
        p.started = clock_type::now();
    }
    std::string n = current_file_name();
    if (!n.empty() && n != p.file) {
        // One finished line per file; the bar of the call's first message,
        // drawn before any file had begun, is drawn over.
        const bool keep_line = !p.file.empty();
        p.file = n;
        bool known = false;
        for (const std::string &f : p.files_seen) known |= f == n;
        if (!known) p.files_seen.push_back(n);
        if (!p.terminal) p.last_percent_line = -1;
        else if (p.bar_drawn && keep_line) {
            fputc('\n', stderr);
            p.bar_drawn = false;
        }
    }
    if (percent > 100) {  // the announced total was too small; the bar ends at its end
        p.past_total = true;
        percent = 100;
    }
    p.percent = percent;
    p.done = done;
    draw_progress();
}

std::vector<std::string> progress_notes(const char *whose_total) {
    const progress_state &p = g_progress;
    if (!p.past_total) return {};
    return {format("%s (%d bytes) was smaller than what moved (%d bytes): progress stopped at 100 %%", whose_total,
                   p.total, p.done)};
}

}  // namespace tvk::tool
