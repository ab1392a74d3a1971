// Memory of the record pool: local memory, zero-initialised.
#include <windows.h>

#include "platform/services.h"

namespace tvk {

void *pool_alloc_zeroed(size_t size) { return reinterpret_cast<void *>(LocalAlloc(LPTR, size)); }

void pool_free(void *block) {
    if (block) LocalFree(reinterpret_cast<HLOCAL>(block));
}

}  // namespace tvk
