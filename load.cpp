// The library's load and unload entry: the port starts closed and the record
// pool of the station-information records is made; unloading frees the pool
// and leaves a port that is still open alone.
#include "link/link.h"
#include "port/port.h"
#include "station/station.h"
#include "transfer/records.h"

namespace tvk {

void library_load() {
    the_port.is_open = 0;
    link_reset();
    transfer_reset();
    cinf_pool_create();  // a failure leaves polling refusing with -1; the load succeeds
}

void library_unload() { cinf_pool_release(); }

}  // namespace tvk

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) tvk::library_load();
    if (reason == DLL_PROCESS_DETACH) tvk::library_unload();
    return TRUE;
}
#else
__attribute__((constructor)) static void tvk_on_load() { tvk::library_load(); }
__attribute__((destructor)) static void tvk_on_unload() { tvk::library_unload(); }
#endif
