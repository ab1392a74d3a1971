// The load entry of the shared library: constructor and destructor.
#include "platform/services.h"

namespace tvk {
extern const int load_entry_present = 1;
}  // namespace tvk

__attribute__((constructor)) static void tvk_on_load() { tvk::library_load(); }
__attribute__((destructor)) static void tvk_on_unload() { tvk::library_unload(); }
