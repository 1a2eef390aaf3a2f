#include "imaging/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovra::imaging {

void return_large_buffers_to_the_system() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc's dynamic adjustment.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every thread that allocates (libvips starts several per image) would
  // otherwise get an arena of its own, up to eight per core, each keeping
  // what it once held.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace tovra::imaging
