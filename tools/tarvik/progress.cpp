#include "tools/tarvik/progress.h"

#include <cstdio>

#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"

namespace tvk::tool {

progress_state g_progress;

namespace {

void draw_progress() {
    progress_state &p = g_progress;
    if (!p.enabled) return;
    const std::string &name = p.file.empty() ? std::string("...") : p.file;
    if (p.terminal) {
        constexpr int WIDTH = 30;
        int fill = static_cast<int>(p.percent * WIDTH / 100);
        std::string bar(static_cast<size_t>(fill), '#');
        bar += std::string(static_cast<size_t>(WIDTH - fill), '-');
        fprintf(stderr, "\r%s  %-12s [%s] %3u%%  %d/%d bytes   ", line_clear(), name.c_str(), bar.c_str(), p.percent,
                p.done, p.total);
        fflush(stderr);
        p.bar_drawn = true;
    } else {
        // Plain lines: one per file start and per 25 % step.
        int step = static_cast<int>(p.percent / 25) * 25;
        if (p.every || step != p.last_percent_line) {
            p.last_percent_line = step;
            fprintf(stderr, "progress: %3u%%  %d/%d bytes  %s\n", p.percent, p.done, p.total, name.c_str());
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
    std::string n = current_file_name();
    if (!n.empty() && n != p.file) {
        p.file = n;
        bool known = false;
        for (const std::string &f : p.files_seen) known |= f == n;
        if (!known) p.files_seen.push_back(n);
        if (!p.terminal) p.last_percent_line = -1;
        else if (p.bar_drawn) {  // keep one finished line per file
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
