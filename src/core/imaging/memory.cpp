#include "imaging/memory.h"

#include <cstdlib>  // defines __GLIBC__, tested below

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovra::imaging {

void keep_one_allocator_arena() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void return_large_buffers_to_the_system() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc's dynamic adjustment.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace tovra::imaging
