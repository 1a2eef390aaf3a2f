// Everything read from the Gemini API's answers: the image of a generate
// answer, its text, finish and block reasons, the error of a failed answer,
// and the three structured answers (fidelity review, preservation brief,
// copy detection). The first byte picks the status of the error reading.
#include "analysis/copy_detection.h"
#include "errors.h"
#include "fuzz_support.h"
#include "gemini/api_error.h"
#include "gemini/content.h"
#include "generation/fidelity_review.h"
#include "json/json_form.h"
#include "preservation/preservation.h"
#include "text/text.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const int status = size > 0 ? 400 + data[0] % 200 : 500;
  const std::string body = fuzz::text_of(data, size);

  // An error's text is stored and shown: it must always be valid UTF-8.
  const model::gemini::ApiError error = model::gemini::ApiError::from_answer(status, "Reason", body);
  if (core::valid_utf8(error.what()) != error.what() || error.status() != status) std::abort();

  model::gemini::GenerateAnswer answer;
  try {
    answer.body = json::parse(body, "The Gemini answer");
  } catch (const Error&) {
    return 0;
  }
  try {
    (void)answer.image();
  } catch (const Error&) {
  }
  const std::optional<std::string> text = answer.text();
  (void)answer.finish_reason();
  (void)answer.block_reason();
  try {
    (void)generation::parse_fidelity_review(text);
  } catch (const Error&) {
  }
  try {
    (void)analysis::parse_analysis(text);
  } catch (const Error&) {
  }
  try {
    (void)preservation::validate_brief(answer.body);
  } catch (const Error&) {
  }
  return 0;
}
