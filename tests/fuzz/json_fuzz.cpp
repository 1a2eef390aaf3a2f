// The JSON reader and the three written forms: whatever the text, one
// sentence or a value, and a value always writes and reads back the same.
#include "errors.h"
#include "fuzz_support.h"
#include "json/json_form.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  json::Json value;
  try {
    value = json::parse(fuzz::text_of(data, size), "The input");
  } catch (const Error&) {
    return 0;
  }
  std::string indented;
  try {
    indented = json::dump_indented(value);
    (void)json::dump_line(value);
    (void)json::dump_sorted(value);
  } catch (const Error&) {
    return 0;  // text that is not UTF-8 cannot be written, and says so
  }
  if (json::parse(indented, "The written form") != value) std::abort();
  return 0;
}
