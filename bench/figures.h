// Samples of one figure over the runs and the line that reports it: min and
// median, the unit, the target and PASS or MISS judged on the median. Shared
// by every benchmark program, on Linux and under Wine.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tvk::bench {

struct series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    bool empty() const { return v.empty(); }
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double max() const { return *std::max_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
};

// Which way a target bounds its figure.
enum class bound { at_most, at_least };

inline void print_figure_header() {
    std::printf("%-40s %9s %9s  %-11s    %-7s %-4s\n", "figure", "min", "median", "unit", "target", "");
}

// One line: the figure, min and median (each times `scale`), the target and
// PASS/MISS judged on the median, and a note. Nothing for an empty series.
inline void print_figure(const char *figure, const series &s, double scale, const char *unit, double target,
                         const char *note, bound b = bound::at_most) {
    if (s.empty()) return;
    const double mn = s.min() * scale, md = s.median() * scale;
    const bool pass = b == bound::at_most ? md <= target : md >= target;
    std::printf("%-40s %9.4f %9.4f  %-11s %s %-7g %-4s  %s\n", figure, mn, md, unit,
                b == bound::at_most ? "<=" : ">=", target, pass ? "PASS" : "MISS", note);
}

// A figure without a target: min and median only.
inline void print_value(const char *figure, const series &s, double scale, const char *unit, const char *note) {
    if (s.empty()) return;
    std::printf("%-40s %9.4f %9.4f  %-11s    %-12s  %s\n", figure, s.min() * scale, s.median() * scale, unit, "",
                note);
}

}  // namespace tvk::bench
