// A station fault rule in one call: the kind, where it strikes, from which
// occurrence and for how many. The other fields keep their defaults (any
// exchange, any file, any block).
#pragma once

#include "emulator/line_emulator.h"

namespace tvk::test {

inline emu::fault_rule rule(emu::fault_kind k, emu::fault_point p, int nth = 1, int count = 1) {
    emu::fault_rule r;
    r.kind = k;
    r.point = p;
    r.nth = nth;
    r.count = count;
    return r;
}

}  // namespace tvk::test
