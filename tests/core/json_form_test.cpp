/*
 * Pins the exact text the JSON writers produce and the errors the parser gives. The same value can
 * be written indented, on one line, or on one line with sorted keys, and numbers follow one form
 * throughout. Parsing keeps key order and the difference between integers and doubles, so text
 * already in the indented form comes back byte for byte. Bad input ends in an Error whose sentence
 * starts with the document name passed to parse.
 */
#include "json/json_form.h"

#include "errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra::json {
namespace {

// Golden strings checked by hand against Python's json.dumps(..., indent=2,
// ensure_ascii=False) and repr(float).
TEST(JsonForm, NumbersTakeThePythonForm) {
  // The pairs sit on both sides of the switch to an exponent: 1e15 is written out but 1e16 is not,
  // and 0.0001 is written out but 0.00001 is not. An exponent has a sign and at least two digits,
  // as in 1e-05.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.234e-7, "1.234e-07"},
      {2.5e-300, "2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.15, "0.15"},
      {1.000001, "1.000001"},
      {-42.5, "-42.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << value;
}

TEST(JsonForm, NonFiniteNumbersAreRefused) {
  // JSON has no spelling for NaN or infinity, so writing one would give a file no strict parser
  // reads.
  EXPECT_THROW(format_double(std::numeric_limits<double>::quiet_NaN()), Error);
  EXPECT_THROW(format_double(std::numeric_limits<double>::infinity()), Error);
}

TEST(JsonForm, IndentedFormKeepsOrderAndUnescapedText) {
  Json value = Json::object();
  value["zeta"] = "标题 \"quoted\"\n";
  value["alpha"] = Json::array({1, 2.0, 1e15, 0.00001});
  value["empty_list"] = Json::array();
  value["empty_object"] = Json::object();
  value["nested"] = {{"b", true}, {"a", nullptr}};
  value["mixed"] = Json::array({Json::object(), Json::array({"x"})});
  const std::string expected =
      "{\n"
      "  \"zeta\": \"标题 \\\"quoted\\\"\\n\",\n"
      "  \"alpha\": [\n"
      "    1,\n"
      "    2.0,\n"
      "    1000000000000000.0,\n"
      "    1e-05\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_object\": {},\n"
      "  \"nested\": {\n"
      "    \"b\": true,\n"
      "    \"a\": null\n"
      "  },\n"
      "  \"mixed\": [\n"
      "    {},\n"
      "    [\n"
      "      \"x\"\n"
      "    ]\n"
      "  ]\n"
      "}";
  EXPECT_EQ(dump_indented(value), expected);
}

TEST(JsonForm, ControlCharactersUseLowerCaseEscapes) {
  EXPECT_EQ(dump_indented(Json("a\tb\x01\x7f")), "\"a\\tb\\u0001\x7f\"");
}

TEST(JsonForm, LineAndSortedForms) {
  Json value = Json::object();
  value["b"] = Json::array({1, 0.5});
  value["a"] = {{"z", "中"}, {"y", false}};
  value["É"] = 1;
  EXPECT_EQ(dump_line(value), "{\"b\": [1, 0.5], \"a\": {\"z\": \"中\", \"y\": false}, \"É\": 1}");
  // Sorting reaches the nested object too, and É comes after b because its first UTF-8 byte is
  // above ASCII.
  EXPECT_EQ(dump_sorted(value), "{\"a\": {\"y\": false, \"z\": \"中\"}, \"b\": [1, 0.5], \"É\": 1}");
}

TEST(JsonForm, IntegersAndDoublesStayDistinctThroughParse) {
  // The big value is 2^64 - 1: too large for a signed 64-bit integer, and a double would round it.
  const std::string text = "{\n  \"i\": 3,\n  \"d\": 3.0,\n  \"big\": 18446744073709551615,\n  \"neg\": -7\n}";
  EXPECT_EQ(dump_indented(parse(text, "The file")), text);
}

TEST(JsonForm, InvalidTextIsOneSentenceNamingTheDocument) {
  try {
    parse("{\"a\":\n  ", "The project file");
    FAIL();
  } catch (const Error& e) {
    // The text ends after two spaces on its second line, so the error falls at column 3.
    EXPECT_STREQ(e.what(), "The project file is not valid JSON (line 2, column 3).");
  }
  // The byte 0xff occurs in no valid UTF-8 text, so the writer must refuse it.
  EXPECT_THROW(dump_indented(Json(std::string("\xff"))), Error);
}

TEST(JsonForm, HostileTextFailsAsOneSentence) {
  // The object in the second case counts as a level, so 64 lists inside it make 65. For a number
  // out of range the column is that of its last digit: 1e400 starts at column 7 and ends at 11.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(100000, '['), "The answer is nested more than 64 levels deep."},
      {"{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}", "The answer is nested more than 64 levels deep."},
      {"{\"n\": 1e400}", "The answer holds a number out of range (line 1, column 11)."},
      {"[\n -1e999]", "The answer holds a number out of range (line 2, column 7)."},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse(text, "The answer");
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text.substr(0, 40);
    }
  }
  // Exactly as deep as allowed still parses.
  EXPECT_NO_THROW(parse("{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}", "The answer"));
}

TEST(JsonForm, ManyKeysParseInLinearTimeInTheirOrder) {
  std::string text = "{";
  constexpr int KEYS = 200'000;
  for (int i = 0; i < KEYS; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  // Repeats a key from near the front, so the size check below also shows that it added no member.
  text += ", \"k7\": \"again\"}";
  const Json value = parse(text, "The file");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(KEYS));
  EXPECT_EQ(value.begin().key(), "k0");
  EXPECT_EQ((--value.end()).key(), "k199999");
  // A repeated key keeps its first place and takes the last value.
  EXPECT_EQ(std::next(value.begin(), 7).value(), "again");
}

}  // namespace
}  // namespace tovra::json
