/*
 * Tests the rules that admit a generation and then the making of one variant against a simulated
 * Gemini or Vertex service. The validation test only compares error messages and sends nothing.
 * The GenerateVariant tests put reference payloads and an audit object into the options, call
 * generate_variant, and examine the requests, uploads and deletions the simulator recorded
 * together with the audit. Small references travel inside the request, large ones as uploaded
 * files, and a refusal of the large ones leads to one further request with inline copies. Answers
 * must be queued before the call that uses them.
 */
#include "generation/variant_generation.h"

#include "batch_tier/image_batches.h"
#include "errors.h"
#include "support/error_message.h"
#include "image_transport/image_transport.h"
#include "imaging/imaging.h"
#include "model_config.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"
#include "processor.h"
#include "vertex/vertex_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace tovra::generation {
namespace {

using json::Json;
using test::GeminiSimulator;
using test::SimulatedAnswer;

// These options pass validation as they stand. Tests copy them and spoil one field, so that an
// error message can be traced to that field.
records::RequestOptions image_options() {
  records::RequestOptions options;
  options.api_key = "test-key";
  options.model = std::string(model::PRO_IMAGE_MODEL);
  options.quality = "1K";
  options.api_retries = 1;
  options._recovery = true;
  return options;
}

// The headline has to stay the first region: tests blank its translation through regions[0] and
// erase it through begin().
core::Project translated_project() {
  core::Project project;
  project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
  project.translations_approved = true;
  core::TextRegion headline;
  headline.source = "Fresh every day";
  headline.role = "headline";
  headline.translate = true;
  headline.translations["ms"] = "Segar setiap hari";
  core::TextRegion logo;
  logo.source = "ACME";
  logo.role = "logo";
  logo.translate = true;  // never translated, so never required
  project.regions = {headline, logo};
  return project;
}

using test::error_message;

// Only the first broken rule is reported, so cases that break two rules fix the order. A missing
// logo is reported before a missing key, and unapproved translations before the unknown language
// "xx".
TEST(ValidateGeneration, RulesInTheirOrder) {
  // The master is 3:2, so English at 3:2 is a plain copy that needs no model. At 1:1 even English
  // has to be generated, which brings the key and the reference files into play.
  const std::vector<Target> same_ratio{{"3:2", native_size("3:2", "1K")}};
  const std::vector<Target> new_ratio{{"1:1", native_size("1:1", "1K")}};
  // An empty result means that nothing was thrown, so "" stands for accepted input in the
  // expectations below.
  const auto check = [](const core::Project& project, std::vector<Target> targets, std::vector<std::string> languages,
                        const records::RequestOptions& options) {
    return error_message([&] { validate_generation(project, targets, languages, options); });
  };
  core::Project project = translated_project();
  records::RequestOptions options = image_options();
  EXPECT_EQ(check(project, new_ratio, {"en", "ms"}, options), "");

  // Copies of the master alone need neither a key nor the artwork.
  core::Project copies_only = project;
  copies_only.logo = "/missing/logo.png";
  records::RequestOptions no_key = options;
  // A key made only of spaces counts as no key.
  no_key.api_key = "   ";
  EXPECT_EQ(check(copies_only, same_ratio, {"en"}, no_key), "");
  EXPECT_EQ(check(copies_only, new_ratio, {"en"}, no_key), "Reference asset is missing: /missing/logo.png");
  EXPECT_EQ(check(project, new_ratio, {"en"}, no_key),
            "Save your Gemini API key in Studio before generating adaptations.");

  core::Project no_master = project;
  // The path exists but is a folder, so existence alone does not make it a master visual.
  no_master.source = test::shared_dir().string();
  EXPECT_EQ(check(no_master, new_ratio, {"en"}, options), "Choose an existing master visual.");

  records::RequestOptions bad_quality = options;
  bad_quality.quality = "3K";
  EXPECT_EQ(check(project, new_ratio, {"en"}, bad_quality), "Choose a supported image model and quality.");
  EXPECT_EQ(check(project, {}, {"en"}, options), "Select at least one size and language.");

  // The limits are checked before the ratio: 63 × 800 is nowhere near a usual ratio, yet it gets
  // the dimensions message. 1200 × 628 is within the limits, but its ratio of about 1.91 is some
  // 7% wider than 16:9 (1.78), well beyond the 2% tolerance.
  const std::pair<Size, std::string> sizes[] = {
      {{64, 64}, ""},
      {{63, 800}, "Invalid output dimensions."},
      {{9000, 9000}, "Invalid output dimensions."},
      {{12289, 2000}, "Invalid output dimensions."},
      {{1200, 628},
       "Custom dimensions must match an API aspect ratio within 2%. Choose a listed ratio to avoid cropping the "
       "generated design."},
  };
  for (const auto& [size, message] : sizes) EXPECT_EQ(check(project, {{"custom", size}}, {"en"}, options), message);

  core::Project unapproved = project;
  unapproved.translations_approved = false;
  EXPECT_EQ(check(unapproved, new_ratio, {"en", "xx"}, options), "Review and approve translations before generation.");
  EXPECT_EQ(check(project, new_ratio, {"en", "xx"}, options), "Unsupported language.");
  core::Project logo_only = project;
  // Only the logo is left. Its translate flag is set, but that does not make it a marketing text
  // block.
  logo_only.regions.erase(logo_only.regions.begin());
  EXPECT_EQ(check(logo_only, new_ratio, {"ms"}, options), "Choose at least one marketing text block to translate.");
  core::Project blank = project;
  // A translation made only of spaces counts as missing. Malay is complete, so the message names
  // Simplified Chinese.
  blank.regions[0].translations["zh-CN"] = "  ";
  EXPECT_EQ(check(blank, new_ratio, {"ms", "zh-CN"}, options),
            "Missing Chinese · Simplified translation for \u2018Fresh every day\u2019.");
  EXPECT_EQ(check(project, new_ratio, {"zh-TW"}, options),
            "Missing Chinese · Traditional translation for \u2018Fresh every day\u2019.");
  // Every catalogue language is supported and named; nothing outside it is.
  EXPECT_EQ(check(project, new_ratio, {"en", "th"}, options), "Missing Thai translation for \u2018Fresh every day\u2019.");
  EXPECT_EQ(check(project, new_ratio, {"en", "sw"}, options), "Unsupported language.");
}

class GenerateVariant : public ::testing::Test {
protected:
  GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  core::Project project = translated_project();
  records::RequestOptions options = image_options();

  // The audit is held by shared pointer, so copies of these options write into the same object
  // until they are given one of their own.
  GenerateVariant() { options._request_audit = std::make_shared<Json>(Json::object()); }

  std::vector<test::RecordedRequest> generate_requests() const {
    return simulator.generate_requests();
  }

  // The order matters: the master comes first because a localization sends only the first payload,
  // and the tests find the labels by position.
  static records::Payloads five_payloads() {
    const QByteArray small = imaging::Picture::open(test::test_image("png_rgba_8bit.png")).png(1);
    records::Payloads payloads;
    for (const char* role : {"MASTER VISUAL", "PRODUCT DETAIL REFERENCE", "LOGO REFERENCE", "ICON REFERENCE",
                             "BACKGROUND REFERENCE"})
      payloads.push_back({role, small, "image/png"});
    return payloads;
  }

  // Uncompressed PNG of a real photograph: each is just over 4 MB, so three
  // of them go through the Files API.
  static records::Payloads large_payloads() {
    // 1160 × 1160 pixels at 3 bytes are 4,036,800 bytes. Three of them make about 12.1 MB, and
    // about 16.1 MB once encoded as base64 for an inline request; the Vertex test below relies on
    // the second figure.
    const QByteArray big =
        imaging::Picture::open(test::test_image("jpeg_exif_orientation_1_landscape.jpg")).rgb8().resized({1160, 1160}).png(0);
    return {{"MASTER VISUAL", big, "image/png"}, {"PRODUCT DETAIL REFERENCE", big, "image/png"},
            {"LOGO REFERENCE", big, "image/png"}};
  }
};

TEST_F(GenerateVariant, LayoutSendsEveryReferenceAndLocalizationOnlyTheFirst) {
  options._reference_payloads = five_payloads();
  const GeneratedVariant layout = generate_variant(project, "1:1", {1024, 1024}, "en", options);
  EXPECT_EQ(imaging::Picture::from_bytes(layout.image, "answer").size(), (imaging::Size{1024, 1024}));
  EXPECT_EQ(layout.model, model::PRO_IMAGE_MODEL);
  EXPECT_TRUE(layout.prompt.starts_with("Create ONE complete"));

  records::RequestOptions localization = options;
  // This flag turns the call into a localization: the same five payloads are still in the options,
  // but only the first is sent.
  localization._layout_master = true;
  localization._prompt_override = "Localize.";
  // Without a fresh object the layout call's audit would be shared, and the exact key list below
  // would no longer describe this call alone.
  localization._request_audit = std::make_shared<Json>(Json::object());
  EXPECT_EQ(generate_variant(project, "1:1", {1024, 1024}, "ms", localization).prompt, "Localize.");

  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& layout_parts = requests[0].body["contents"][0]["parts"];
  // The prompt is part 0, followed by a label and an image for each reference: 1 + 5 × 2 = 11. The
  // labels sit at odd positions, so the fifth is part 9. The localization has 1 + 2 = 3 parts.
  ASSERT_EQ(layout_parts.size(), 11u);
  EXPECT_EQ(layout_parts[1]["text"], "MASTER VISUAL");
  EXPECT_EQ(layout_parts[9]["text"], "BACKGROUND REFERENCE");
  EXPECT_EQ(requests[0].body["generationConfig"]["imageConfig"],
            (Json{{"aspectRatio", "1:1"}, {"imageSize", "1K"}}));
  EXPECT_EQ(requests[1].body["contents"][0]["parts"].size(), 3u);

  const Json& audit = *localization._request_audit;
  std::vector<std::string> keys;
  for (const auto& item : audit.items()) keys.push_back(item.key());
  // Json keeps insertion order, as "ratio" before "quality" shows, so this fixes the order in
  // which the audit is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "ratio", "quality", "references", "stage"}));
  EXPECT_EQ(audit["stage"], "generating_image");
  ASSERT_EQ(audit["references"].size(), 1u);
  EXPECT_EQ(audit["references"][0]["transport"], "inline");
  // A SHA-256 digest is 32 bytes, which is 64 hexadecimal digits.
  EXPECT_EQ(audit["references"][0]["sha256"].get<std::string>().size(), 64u);
}

TEST_F(GenerateVariant, RefusedUploadsFallBackOnceToInlineCopies) {
  options._reference_payloads = large_payloads();
  // Guards the premise: if the payloads went inline, the refusal queued below would not exercise
  // the upload path.
  ASSERT_TRUE(image_transport::uses_files_api(*options._reference_payloads));
  // Meets the first generate request, after the three uploads. Nothing is queued for the fallback,
  // so the simulator answers that one with its default image.
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  generate_variant(project, "1:1", {1024, 1024}, "en", options);

  EXPECT_EQ(simulator.uploaded_files().size(), 3u);
  EXPECT_EQ(simulator.deleted_files().size(), 3u);
  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].body["contents"][0]["parts"][2].contains("inlineData"));
  const Json& fallback = (*options._request_audit)["compatibility_fallback"];
  EXPECT_EQ(fallback["status"], "response_received");
  EXPECT_EQ(fallback["failed_stage"], "generating_image");
  EXPECT_EQ(fallback["reason"], "400 INVALID_ARGUMENT. Request contains an invalid argument.");
  EXPECT_EQ(fallback["references"].size(), 3u);
  // The fallback has its own entry with its own references. The outer list still describes the
  // first attempt, which used uploaded files.
  EXPECT_EQ((*options._request_audit)["references"][0]["transport"], "files");
}

// In the batch tier the uploaded references are read by the job whenever it
// runs: deleted once its answer is in, kept while a stopped run leaves the
// job at Google.
TEST_F(GenerateVariant, BatchTierKeepsTheUploadsAJobStillHolds) {
  const test::TempFolder details;
  options._reference_payloads = large_payloads();
  options.tier = "batch";
  // Both passes share one simulator, whose lists keep growing, so each pass notes the counts first
  // and checks only the difference.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    const std::size_t uploaded = simulator.uploaded_files().size();
    const std::size_t deleted = simulator.deleted_files().size();
    const std::size_t jobs = simulator.batches().size();
    const auto event = std::make_shared<records::CancellationEvent>();
    options._cancelled_event = event;
    // The large figure keeps the job unfinished for as long as the stopped pass lasts; with 0 the
    // job can complete.
    simulator.set_batch_progress(stopped ? 1'000'000 : 0, 0);
    const batch_tier::ScopedPace pace(batch_tier::Pace{30.0, 0.05, 0.0001});
    options._image_batches = std::make_shared<batch_tier::ImageBatches>(options, details.path(), nullptr);
    // The call blocks until its job has an answer, so it needs a thread of its own while the test
    // watches and cancels. It uses options by reference, which is why options is not changed again
    // until get() has returned.
    auto generated = std::async(std::launch::async, [&] {
      return generate_variant(project, "1:1", {1024, 1024}, "en", options);
    });
    // The run is stopped only once a new job exists. Stopping earlier could end the call before
    // any job held the uploads, and the case under test would not arise.
    if (stopped) {
      while (simulator.batches().size() == jobs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      event->set();
      EXPECT_THROW(generated.get(), model::RequestCancelled);
    } else {
      EXPECT_FALSE(generated.get().image.isEmpty());
    }
    // Options outlives the loop body, so without this the batches object would be kept beyond the
    // pace set for this pass.
    options._image_batches.reset();
    EXPECT_EQ(simulator.uploaded_files().size(), uploaded + 3);
    EXPECT_EQ(simulator.deleted_files().size(), deleted + (stopped ? 0 : 3));
  }
}

TEST_F(GenerateVariant, OnVertexReferencesGoInlineAndATooLargeRequestFallsBackToSmallerCopies) {
  // Set before VertexAccess is created and removed after the call, so that later tests in the same
  // process do not inherit the simulator's address.
  setenv("GOOGLE_VERTEX_BASE_URL", simulator.base_url().c_str(), 1);
  options.model_access = std::make_shared<model::vertex::VertexAccess>();  // express mode: the key
  options._reference_payloads = large_payloads();
  // The three references need about 16.1 MB as base64, so the first request is over this limit and
  // is refused with 413. The fallback's smaller copies fit.
  simulator.set_vertex_body_limit(15'000'000);
  generate_variant(project, "1:1", {1024, 1024}, "en", options);
  unsetenv("GOOGLE_VERTEX_BASE_URL");

  EXPECT_TRUE(simulator.uploaded_files().empty());
  const auto requests = generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[0].body_bytes, 15'000'000u);
  EXPECT_TRUE(requests[1].body["contents"][0]["parts"][2].contains("inlineData"));
  const Json& audit = *options._request_audit;
  // The provider is written first, ahead of the keys a plain Gemini run records; the localization
  // audit above has no such key.
  EXPECT_EQ(audit.begin().key(), "provider");
  EXPECT_EQ(audit["provider"], "vertex");
  EXPECT_EQ(audit["references"][0]["transport"], "inline");
  EXPECT_EQ(audit["compatibility_fallback"]["status"], "response_received");
  EXPECT_TRUE(audit["compatibility_fallback"]["reason"].get<std::string>().starts_with("413 ")) << audit;
}

// The 400 refuses the uploaded files and the 503 then meets the inline attempt. Two requests in
// total show that neither a second fallback nor the three API retries follow.
TEST_F(GenerateVariant, TheFallbackIsTriedOnlyOnceAndOnlyForUploads) {
  options._reference_payloads = large_payloads();
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  simulator.queue(SimulatedAnswer::error(503, "UNAVAILABLE", "The model is overloaded."));
  options.api_retries = 3;  // the fallback ignores it
  EXPECT_THROW(generate_variant(project, "1:1", {1024, 1024}, "en", options), Error);
  EXPECT_EQ(generate_requests().size(), 2u);
  EXPECT_EQ((*options._request_audit)["compatibility_fallback"]["status"], "error");
  EXPECT_EQ((*options._request_audit)["compatibility_fallback"]["error"], "503 UNAVAILABLE. The model is overloaded.");

  // An inline request that is refused the same way is passed on as it is.
  options._reference_payloads = five_payloads();
  // The earlier audit already holds a "compatibility_fallback" entry, which would make the last
  // check fail whatever this call did.
  options._request_audit = std::make_shared<Json>(Json::object());
  options.api_retries = 1;
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
  EXPECT_EQ(error_message([&] { generate_variant(project, "1:1", {1024, 1024}, "en", options); }),
            "400 INVALID_ARGUMENT. Request contains an invalid argument.");
  EXPECT_FALSE(options._request_audit->contains("compatibility_fallback"));
}

// An image answer on the upload route lets the upload through, so two files are stored before the
// third fails. Both have to be deleted although no generate request was ever sent.
TEST_F(GenerateVariant, AFailedThirdUploadDeletesTheFirstTwo) {
  options._reference_payloads = large_payloads();
  simulator.queue(SimulatedAnswer::image(), test::Route::upload);  // passes through
  simulator.queue(SimulatedAnswer::image(), test::Route::upload);
  simulator.queue(SimulatedAnswer::error(500, "INTERNAL", "Upload failed."), test::Route::upload);
  EXPECT_THROW(generate_variant(project, "1:1", {1024, 1024}, "en", options), Error);
  EXPECT_EQ((*options._request_audit)["stage"], "uploading_reference");
  EXPECT_EQ(simulator.uploaded_files().size(), 2u);
  EXPECT_EQ(simulator.deleted_files(), simulator.uploaded_files());
  EXPECT_TRUE(generate_requests().empty());
}

// The request itself succeeds. The error arises because what the model returns as thinking is not
// accepted as the result.
TEST_F(GenerateVariant, AThoughtIsNoImage) {
  options._reference_payloads = five_payloads();
  simulator.queue(SimulatedAnswer::thought_only());
  EXPECT_EQ(error_message([&] { generate_variant(project, "1:1", {1024, 1024}, "en", options); }),
            "Gemini returned no image for this adaptation.");
}

}  // namespace
}  // namespace tovra::generation
