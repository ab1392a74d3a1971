// The few POSIX calls the shared test helpers use, for the cross build of the
// unit tests (force-included there; never part of the library).
#pragma once

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

// Makes a new directory from a template ending in XXXXXX; the template is
// rewritten with the name. nullptr when no directory could be made.
static inline char *mkdtemp(char *templ) {
    const size_t n = strlen(templ);
    if (n < 6) return nullptr;
    char *const tail = templ + n - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        memcpy(tail, "XXXXXX", 6);
        if (_mktemp_s(templ, n + 1) != 0) return nullptr;
        if (_mkdir(templ) == 0) return templ;
    }
    return nullptr;
}
#endif
