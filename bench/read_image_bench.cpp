// One `read_image` of one file per process, so that the caller can take the
// process's peak memory with /usr/bin/time and the decode time from stdout.
// Prints "<seconds> <width> <height>"; the time covers read_image alone, not
// the start of the process or of libvips.

#include "imaging/imaging.h"
#include "imaging/read_image.h"

#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_image_bench IMAGE\n");
    return 2;
  }
  tovra::imaging::initialise(argv[0]);
  try {
    const auto start = std::chrono::steady_clock::now();
    const QImage image = tovra::core::read_image(argv[1]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %d %d\n", elapsed.count(), image.width(), image.height());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "read_image_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
