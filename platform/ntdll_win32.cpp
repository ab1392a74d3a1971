// See ntdll_win32.h.
#include "platform/ntdll_win32.h"

#include <windows.h>

namespace tvk {

// A missing module and a missing export both give nullptr; GetModuleHandleA takes no reference, so
// nothing is released.
void (*ntdll_function_any(const char *name))() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll ? reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)) : nullptr;
}

bool under_wine() {
    // Looked up on the first call only.
    static const bool wine = ntdll_function_any("wine_get_version") != nullptr;
    return wine;
}

}  // namespace tvk
