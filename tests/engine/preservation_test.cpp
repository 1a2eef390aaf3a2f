/*
 * Checks the rules for a preservation brief without any request being sent. validate_brief either
 * returns the brief with its known fields in a fixed order or throws an Error that names the field
 * and its limit; valid_brief answers yes or no, and also needs the stored hash to match the
 * master's bytes. Most of the limit cases start from brief(), which passes, and change one field,
 * so the expected message can have only one cause.
 */
#include "preservation/preservation.h"

#include "errors.h"
#include "files/hashing.h"

#include <gtest/gtest.h>

namespace tovra::preservation {
namespace {

using json::Json;

// With 0 the must_preserve list is empty, one below its minimum; the default gives the shortest
// list that passes, ["detail 0"].
Json element(std::size_t must_preserve = 1) {
  Json e{{"name", "Logo"}, {"appearance", "Red italic wordmark"}, {"must_preserve", Json::array()}};
  for (std::size_t i = 0; i < must_preserve; ++i) e["must_preserve"].push_back("detail " + std::to_string(i));
  return e;
}

Json brief() {
  return {{"visual_style", "Flat vector"},
          {"elements", {element()}},
          {"composition_notes", "Centred"},
          {"uncertainties", Json::array()}};
}

TEST(PreservationBrief, LimitsNameTheFieldAndTheLimit) {
  const auto with = [](const std::string& key, Json value) {
    Json b = brief();
    b[key] = std::move(value);
    return b;
  };
  // 61 elements and 31 uncertainties are each one over their limits of 60 and 30.
  Json sixty_one = Json::array();
  for (int i = 0; i < 61; ++i) sixty_one.push_back(element());
  Json thirty_one = Json::array();
  for (int i = 0; i < 31; ++i) thirty_one.push_back("?");
  // Messages are compared whole. A field with a minimum reports its range (1 to 25, not 0), while
  // a list that may be empty reports only its maximum (at most 30, not 31).
  const std::pair<Json, std::string> cases[] = {
      {with("elements", sixty_one), "The preservation brief's \"elements\" must have at most 60 items, not 61."},
      {with("elements", {element(0)}),
       "The preservation brief's \"elements[0].must_preserve\" must have 1 to 25 items, not 0."},
      {with("visual_style", std::string(3001, 'a')),
       "The preservation brief's \"visual_style\" must have 1 to 3000 characters, not 3001."},
      {with("visual_style", ""), "The preservation brief's \"visual_style\" must have 1 to 3000 characters, not 0."},
      {with("uncertainties", thirty_one), "The preservation brief's \"uncertainties\" must have at most 30 items, not 31."},
      {with("uncertainties", {1}), "The preservation brief's \"uncertainties[0]\" must be text."},
      {with("composition_notes", 5), "The preservation brief's \"composition_notes\" must be text."},
      {with("elements", {"logo"}), "The preservation brief's \"elements[0]\" must be an object."},
      {Json{{"visual_style", "x"}}, "The preservation brief has no \"elements\"."},
      {Json::array(), "The preservation brief must be a JSON object."},
  };
  for (const auto& [value, message] : cases) {
    try {
      validate_brief(value);
      // Reached only when nothing was thrown; ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(PreservationBrief, ValidEdgesAndFieldOrder) {
  // Code points count, not bytes: 3000 Chinese characters are 9000 bytes.
  std::string chinese;
  for (int i = 0; i < 3000; ++i) chinese += "字";
  // The keys come in reverse order with one unknown key, so the expected text proves that the
  // result is rebuilt in its own order. A single space is one character and passes the minimum of
  // 1.
  Json b{{"extra", true}, {"uncertainties", Json::array()}, {"composition_notes", ""},
         {"elements", Json::array()}, {"visual_style", " "}};
  EXPECT_EQ(json::dump_line(validate_brief(b)),
            R"({"visual_style": " ", "elements": [], "composition_notes": "", "uncertainties": []})");
  b["visual_style"] = chinese;
  EXPECT_NO_THROW(validate_brief(b));
}

TEST(PreservationBrief, ValidBriefNeedsTheSameMasterBytes) {
  const QByteArray master("master bytes");
  Json report = validate_brief(brief());
  report["source_sha256"] = core::sha256_hex(master);
  report["model"] = "gemini-3-pro-preview";
  report["response_mode"] = "simple_schema";
  report["extra"] = "kept by older versions";
  EXPECT_TRUE(valid_brief(report, master));
  EXPECT_FALSE(valid_brief(report, QByteArray("master bytes, re-saved")));
  EXPECT_FALSE(valid_brief(Json::object(), master));
  // The hash still matches here, so the refusal comes from the limit of 30 uncertainties alone.
  Json too_unsure = report;
  too_unsure["uncertainties"] = Json::array();
  for (int i = 0; i < 31; ++i) too_unsure["uncertainties"].push_back("?");
  EXPECT_FALSE(valid_brief(too_unsure, master));
}

TEST(PreservationBrief, SchemasAndPrompt) {
  EXPECT_EQ(json::dump_line(wire_schema()["propertyOrdering"]),
            R"(["visual_style", "elements", "composition_notes", "uncertainties"])");
  EXPECT_EQ(wire_schema()["properties"]["elements"]["items"]["type"], "OBJECT");
  EXPECT_EQ(json_schema()["$defs"]["ApiProtectedDetail"]["required"].size(), 3u);
  const std::string& prompt = preservation_prompt();
  EXPECT_TRUE(prompt.starts_with("Inspect this MASTER advertising visual before aspect-ratio adaptation.\nAll image"));
  EXPECT_TRUE(prompt.ends_with("Return a concise, factual visual inventory for the supplied image only."));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 16);
  // The well-known SHA-256 test value for "abc" also fixes the form of the hash: lower-case
  // hexadecimal.
  EXPECT_EQ(core::sha256_hex(QByteArray("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tovra::preservation
