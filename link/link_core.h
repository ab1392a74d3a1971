// The link's own way to its fields, for the files of link/ (and the tests
// that set up a state): no other library file includes this header.
#pragma once

#include "line.h"
#include "link/link_part.h"

namespace tvk {

struct link_core {
    static link_fields &of(line &ln) { return ln.link.f_; }
    static const transfer_steps *&steps(line &ln) { return ln.link.steps_; }
    static const transfer_steps *steps(const line &ln) { return ln.link.steps_; }
};

}  // namespace tvk
