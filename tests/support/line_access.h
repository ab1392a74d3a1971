// The library line a test works on, and the link's fields of that line for
// the tests that set up a state of a run (link/link_core.h, which no library
// file outside link/ includes).
#pragma once

#include "line.h"
#include "link/link_core.h"

namespace tvk::test {

// The default line: the one the sixteen exports work on.
inline line &dl() { return default_line(); }
inline link_fields &lk(line &ln = default_line()) { return link_core::of(ln); }

}  // namespace tvk::test

namespace tvk {
using test::dl;
using test::lk;
}  // namespace tvk
