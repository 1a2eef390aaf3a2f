#include "imaging/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovra::imaging {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// glibc lists one heap per arena in its report.
int arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  int count = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++count;
  return count;
}

// Run in a fresh process: arenas made by earlier tests would stay counted.
TEST(AllocatorSettings, ThreadsShareOneArenaAndLargeBuffersAreMappedOnTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_one_allocator_arena();
        return_large_buffers_to_the_system();
        // Four threads holding memory at once would each get an arena.
        std::latch all_allocated(4);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
          threads.emplace_back([&all_allocated] {
            void* block = std::malloc(64 * 1024);
            all_allocated.arrive_and_wait();
            std::free(block);
          });
        }
        for (std::thread& thread : threads) thread.join();
        // A large free raises glibc's own threshold past 2 MB; a fixed one
        // keeps the next 2 MB buffer a mapping of its own.
        // Through a volatile pointer: the compiler may drop a malloc whose
        // block is never used.
        void* (*volatile allocate)(size_t) = std::malloc;
        std::free(allocate(8 << 20));
        void* buffer = allocate(2 << 20);
        const bool mapped = mallinfo2().hblks >= 1;
        std::free(buffer);
        const int arenas = arena_count();
        std::fprintf(stderr, "arenas %d, mapped %d\n", arenas, mapped ? 1 : 0);
        std::_Exit(arenas == 1 && mapped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "arenas 1, mapped 1");
}
#else
TEST(AllocatorSettings, ThreadsShareOneArenaAndLargeBuffersAreMappedOnTheirOwn) {
  GTEST_SKIP() << "the allocator settings are glibc's, and a sanitizer's allocator replaces it";
}
#endif

}  // namespace
}  // namespace tovra::imaging
