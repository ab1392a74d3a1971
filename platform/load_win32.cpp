// The load entry of the DLL.
#include <windows.h>

#include "platform/services.h"

namespace tvk {
extern const int load_entry_present = 1;
}  // namespace tvk

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) tvk::library_load();
    if (reason == DLL_PROCESS_DETACH) tvk::library_unload();
    return TRUE;
}
