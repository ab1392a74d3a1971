// Memory of the record pool: the C heap, zero-initialised.
#include <cstdlib>

#include "platform/services.h"

namespace tvk {

void *pool_alloc_zeroed(size_t size) { return std::calloc(1, size); }

void pool_free(void *block) { std::free(block); }

}  // namespace tvk
