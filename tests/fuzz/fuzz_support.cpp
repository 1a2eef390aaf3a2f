#include "fuzz_support.h"

#include "imaging/imaging.h"

#include <cstdlib>

namespace tovra::fuzz {

void start_imaging() {
  // libvips warns on stderr for every damaged input; the fuzzer's own
  // output is what matters.
  setenv("VIPS_WARNING", "0", 0);
  // One worker thread: fuzz inputs are small, and thread start-up would
  // cost more than the decoding.
  setenv("VIPS_CONCURRENCY", "1", 0);
  imaging::initialise("tovra-fuzz");
}

std::string text_with(const std::uint8_t* data, std::size_t size, const std::string& mark, const std::string& value) {
  std::string text = text_of(data, size);
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
  return text;
}

}  // namespace tovra::fuzz
