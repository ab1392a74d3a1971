// The line speeds both tools take, in the order of the library's baud_index.
#pragma once

namespace tvk::tool {

constexpr int BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200};

constexpr bool is_baud_rate(long long v) {
    for (int b : BAUD_RATES)
        if (b == v) return true;
    return false;
}

}  // namespace tvk::tool
