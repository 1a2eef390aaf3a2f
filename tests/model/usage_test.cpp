// What requests cost: the price list's arithmetic, the usage read from
// answers that leave fields out, and the usage file's sum.
#include "errors.h"
#include "gemini/content.h"
#include "model_config.h"
#include "pricing.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovra::model {
namespace {

using json::Json;

const Json LIST = Json::parse(R"({
  "as_of": "2026-12-16", "source": "https://ai.google.dev/gemini-api/docs/pricing",
  "models": {
    "gemini-3-pro-image": [{"input": 2.0, "output_text": 12.0, "output_image": 120.0}],
    "gemini-3.8-flash": [{"until": "2026-12-31", "input": 0.75, "output_text": 3.75},
                         {"from": "2027-01-01", "input": 1.5, "output_text": 7.5}]
  }})");

records::TokenUsage tokens(long long prompt, long long candidates, long long thoughts, long long image) {
  return {true, prompt, candidates, thoughts, image};
}

TEST(Pricing, CostsFromTheList) {
  const PriceList prices = PriceList::parse(LIST);
  struct Case {
    const char* what;
    const char* model;
    records::TokenUsage usage;
    const char* date;
    std::optional<double> usd;
  };
  const Case cases[] = {
      {"a 1K or 2K image", "gemini-3-pro-image", tokens(0, 1120, 0, 1120), "2026-12-16", 0.1344},
      {"a 4K image", "gemini-3-pro-image", tokens(0, 2000, 0, 2000), "2026-12-16", 0.24},
      {"input images and text", "gemini-3-pro-image", tokens(1000000, 0, 0, 0), "2026-12-16", 2.0},
      {"text beside the image and thinking", "gemini-3-pro-image", tokens(0, 1100, 1000, 1000), "2026-12-16",
       (100 * 12.0 + 1000 * 120.0 + 1000 * 12.0) / 1e6},
      {"analysis before the change", "gemini-3.8-flash", tokens(1000000, 1000000, 0, 0), "2026-12-31", 4.5},
      {"analysis after the change", "gemini-3.8-flash", tokens(1000000, 1000000, 0, 0), "2027-01-01", 9.0},
      {"thinking counts as output", "gemini-3.8-flash", tokens(0, 0, 1000000, 0), "2027-06-01", 7.5},
      {"a model without a price", "gemini-9-ultra", tokens(10, 10, 0, 0), "2026-12-16", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> usd = prices.cost(c.model, c.usage, c.date);
    ASSERT_EQ(usd.has_value(), c.usd.has_value()) << c.what;
    if (usd) {
      EXPECT_NEAR(*usd, *c.usd, 1e-9) << c.what;
    }
  }
  EXPECT_EQ(prices.as_of(), "2026-12-16");
}

TEST(Pricing, AListInAnotherFormIsRefusedWithASentence) {
  for (const char* text : {R"({})", R"({"models": {"m": [{"input": 1}]}})",
                           R"({"models": {"m": [{"input": 1, "output_text": -2}]}})",
                           R"({"models": {"m": [{"from": "1 Jan 2027", "input": 1, "output_text": 2}]}})"})
    EXPECT_THROW(PriceList::parse(Json::parse(text)), Error) << text;
  // The list installed with the application reads, and prices both models.
  EXPECT_TRUE(prices().rates(PRO_IMAGE_MODEL, "2026-12-16"));
  EXPECT_TRUE(prices().rates(DEFAULT_ANALYSIS_MODEL, "2027-02-01"));
  EXPECT_EQ(dollars(6.0), "$6.00");
  EXPECT_EQ(dollars(0.0042), "$0.004");
}

TEST(Usage, ReadFromAnswersWithFieldsMissing) {
  struct Case {
    const char* answer;
    records::TokenUsage usage;
  };
  const Case cases[] = {
      {R"({"usageMetadata": {"promptTokenCount": 1680, "candidatesTokenCount": 2010, "thoughtsTokenCount": 300,
           "candidatesTokensDetails": [{"modality": "TEXT", "tokenCount": 10}, {"modality": "IMAGE", "tokenCount": 2000}],
           "serviceTier": "standard"}})",
       tokens(1680, 2010, 300, 2000)},
      {R"({"promptFeedback": {"blockReason": "OTHER"}, "usageMetadata": {"promptTokenCount": 12}})", tokens(12, 0, 0, 0)},
      {R"({"usageMetadata": {"candidatesTokenCount": "many", "candidatesTokensDetails": [{"modality": "IMAGE"}, 3]}})",
       tokens(0, 0, 0, 0)},
      {R"({"candidates": []})", {}},
      {R"({"usageMetadata": []})", {}},
  };
  for (const Case& c : cases) {
    const records::TokenUsage found = token_usage(gemini::read_answer(c.answer));
    EXPECT_EQ(found.reported, c.usage.reported) << c.answer;
    EXPECT_EQ(found.prompt_tokens, c.usage.prompt_tokens) << c.answer;
    EXPECT_EQ(found.candidates_tokens, c.usage.candidates_tokens) << c.answer;
    EXPECT_EQ(found.thoughts_tokens, c.usage.thoughts_tokens) << c.answer;
    EXPECT_EQ(found.image_tokens, c.usage.image_tokens) << c.answer;
  }
}

TEST(Usage, TheFileSumsItsEntriesAndNotesWhatIsMissing) {
  auto kept = std::make_shared<records::UsageLog>();
  records::RequestOptions options;
  options._usage_log = kept;
  options._usage_label = {"4:5", "ms", 2};
  const std::string image(8000, 'A');  // long base64: left out of the parsed answer
  record_usage(options, OPERATION_GENERATION, std::string(PRO_IMAGE_MODEL),
               gemini::read_answer(R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "image/png", "data": ")" +
                                   image + R"("}}]}}], "usageMetadata": {"promptTokenCount": 1000, "candidatesTokenCount": 1120,
                                   "candidatesTokensDetails": [{"modality": "IMAGE", "tokenCount": 1120}]}})"));
  options._usage_label = {};
  record_usage(options, OPERATION_REVIEW, "gemini-9-ultra", gemini::read_answer(R"({"usageMetadata": {}})"));
  record_usage(options, OPERATION_PRESERVATION, std::string(DEFAULT_ANALYSIS_MODEL), gemini::read_answer("{}"));

  const Json usage = usage_document(*kept);
  ASSERT_EQ(usage["requests"].size(), 3u);
  const Json& generation = usage["requests"][0];
  EXPECT_EQ(json::dump_line(generation),
            R"({"operation": "generation", "model": "gemini-3-pro-image", "format": "4:5", "language": "ms", )"
            R"("attempt": 2, "prompt_tokens": 1000, "candidates_tokens": 1120, "thoughts_tokens": 0, )"
            R"("image_tokens": 1120, "cost_usd": 0.1364})");
  EXPECT_TRUE(usage["requests"][1]["cost_usd"].is_null());
  EXPECT_TRUE(usage["requests"][1].contains("note"));
  EXPECT_EQ(usage["requests"][2]["cost_usd"], 0.0);
  EXPECT_EQ(usage["requests"][2]["note"], "The answer reported no usage.");
  EXPECT_DOUBLE_EQ(usage["total_cost_usd"].get<double>(), 0.1364);
  EXPECT_DOUBLE_EQ(kept->spent_usd(), 0.1364);
}

TEST(Usage, ACapSetsTheStopOnceReached) {
  auto stop = std::make_shared<records::CancellationEvent>();
  records::UsageLog spending(0.25, stop);
  spending.add({"generation", "m", {}, {}, 0.2});
  EXPECT_FALSE(stop->is_set());
  spending.add({"review", "m", {}, {}, std::nullopt});
  EXPECT_FALSE(stop->is_set());
  spending.add({"generation", "m", {}, {}, 0.05});
  EXPECT_TRUE(stop->is_set());
  EXPECT_TRUE(spending.cap_reached());
}

}  // namespace
}  // namespace tovra::model
