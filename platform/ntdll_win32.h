// What the DLL takes from ntdll at run time: whether it runs under Wine, and
// the native calls it uses there (looked up, not imported, so that the DLL
// loads on every Windows and imports only what its import table names).
#pragma once

namespace tvk {

// True under Wine (its ntdll exports wine_get_version).
bool under_wine();

// The ntdll function `name` as a pointer of type Fn; nullptr where ntdll
// has none.
void (*ntdll_function_any(const char *name))();
template <class Fn>
Fn ntdll_function(const char *name) {
    // Through a generic function pointer type: FARPROC itself takes no arguments.
    return reinterpret_cast<Fn>(ntdll_function_any(name));
}

}  // namespace tvk
