/*
 * Checks how suggested translations reach the copy regions without replacing what someone typed.
 * The first test covers the merge alone; the second follows one region through detection, a later
 * request for suggestions and the row shown for review. Its request counts add up over the whole
 * test, so a call inserted midway shifts the later numbers.
 */
#include "translation_suggestions.h"

#include "copy_approval.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

namespace tovra::services {
namespace {

using test::SimulatedAnswer;

TEST(TranslationSuggestions, FillOnlyEmptyCellsAndNeverAPersonsWords) {
  core::TextRegion region;
  region.source = "Fresh";
  region.translations["ms"] = "Segar";
  region.translations["th"] = "สด (typed)";
  region.translations["vi"] = "  ";
  const analysis::Suggestion suggestion{"Fresh", {{"ms", "Baru"}, {"th", "สด"}, {"vi", "Tươi"}, {"ar", "طازج"},
                                                  {"ja", " "}}};
  // Suggestions pair with regions by position. The same region goes in twice, so the second, with
  // no suggestion, shows what an untouched one looks like.
  const std::vector<core::TextRegion> merged =
      merge_suggestions({region, region}, {suggestion, std::nullopt});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].translations.at("ms"), "Segar");
  EXPECT_EQ(merged[0].translations.at("th"), "สด (typed)");
  EXPECT_EQ(merged[0].translations.at("vi"), "Tươi");   // blank counts as empty
  EXPECT_EQ(merged[0].translations.at("ar"), "طازج");  // missing is filled
  // find gives a null pointer for a missing language, not an end iterator as a standard map would.
  EXPECT_EQ(merged[0].translations.find("ja"), nullptr);  // a blank suggestion adds nothing
  EXPECT_EQ(merged[1], region);                          // no suggestion: untouched
  // The built-in zh-TW and en and the unknown xx drop out. The rest follow a fixed order, with th
  // before ar although the caller named ar first.
  EXPECT_EQ(further_languages({"zh-TW", "ar", "en", "th", "xx"}), (std::vector<std::string>{"th", "ar"}));
}

TEST(TranslationSuggestions, DetectionAsksForFurtherLanguagesOnlyWhenSelected) {
  test::GeminiSimulator simulator;
  test::ScopedBaseUrl base_url{simulator.base_url()};
  const analysis::MasterImage master =
      analysis::master_image(test::test_image("jpeg_exif_orientation_1_landscape.jpg"));
  const std::string detected =
      R"({"regions": [{"text": "Fresh", "box": [0.1, 0.1, 0.5, 0.2], "role": "headline", "malay": "Segar", )"
      R"("simplified_chinese": "新鲜", "traditional_chinese": "新鮮"}]})";

  records::RequestOptions access;
  access.api_key = "test-key";
  // The built-in languages alone: the detection request and nothing more.
  simulator.queue(SimulatedAnswer::json_text(detected));
  const std::vector<core::TextRegion> seed = detect_copy(master, access, {"en", "ms", "zh-TW"});
  EXPECT_EQ(simulator.generate_requests().size(), 1u);
  ASSERT_EQ(seed.size(), 1u);
  // Malay and both Chinese texts are kept, although Simplified Chinese was not among the selected
  // languages.
  EXPECT_EQ(seed[0].translations.size(), 3u);

  simulator.queue(SimulatedAnswer::json_text(detected));
  simulator.queue(SimulatedAnswer::json_text(R"({"suggestions": [{"source": "Fresh", "th": "สด"}]})"));
  const std::vector<core::TextRegion> thai = detect_copy(master, access, {"en", "th"});
  // One request from the first detection and two from this one, the second asking for Thai.
  ASSERT_EQ(simulator.generate_requests().size(), 3u);
  ASSERT_EQ(thai.size(), 1u);
  EXPECT_EQ(thai[0].translations.at("th"), "สด");
  EXPECT_EQ(thai[0].translations.at("ms"), "Segar");

  // The review's "Suggest translations": a typed word stays, an empty cell fills.
  std::vector<core::TextRegion> reviewed = thai;
  reviewed[0].translations["th"] = "สดใหม่";
  // An entry that is present but empty counts as a cell to fill, just like a missing one.
  reviewed[0].translations["ar"] = "";
  simulator.queue(SimulatedAnswer::json_text(R"({"suggestions": [{"source": "Fresh", "ar": "طازج"}]})"));
  records::RequestOptions options;
  options.api_key = "test-key";
  const std::vector<core::TextRegion> filled = suggest_translations(reviewed, {"th", "ar"}, options);
  EXPECT_EQ(filled[0].translations.at("th"), "สดใหม่");
  EXPECT_EQ(filled[0].translations.at("ar"), "طازج");
  // Only the language with an empty cell was asked for.
  EXPECT_EQ(simulator.generate_requests().back().body["generationConfig"]["responseSchema"]["properties"]
                ["suggestions"]["items"]["required"],
            json::Json({"source", "ar"}));
  // Nothing empty: nothing sent.
  EXPECT_EQ(suggest_translations(filled, {"th", "ar"}, options), filled);
  // Three earlier requests and one for Arabic. The call on the filled regions returned them
  // unchanged and added none.
  EXPECT_EQ(simulator.generate_requests().size(), 4u);

  // The review opens a row with a column per further language held or shown.
  const CopyRow row = review_row(filled[0], {"vi"});
  // Thai and Arabic come from the region and Vietnamese, still empty, from the languages shown.
  // They are in one fixed order, and the built-in Malay is left out.
  EXPECT_EQ(row.further, (std::vector<std::pair<std::string, std::string>>{{"th", "สดใหม่"}, {"vi", ""}, {"ar", "طازج"}}));
}

}  // namespace
}  // namespace tovra::services
