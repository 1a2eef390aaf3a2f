// The answer read without a parsed copy of its image, and the request body
// written with the base64 in place, each held to the whole-value way it
// replaces: the parse of the whole answer, Qt's base64, nlohmann's dump.
#include "errors.h"
#include "gemini/base64.h"
#include "gemini/content.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>

namespace tovra::model::gemini {
namespace {

using json::Json;

// Base64 long enough to be left out of the parsed value.
QByteArray long_bytes(char seed) {
  // 6000 bytes make 8000 base64 characters, and since 6000 divides by 3 there is no padding. The
  // cases below can therefore append or insert characters without meeting an "=" already at the
  // end.
  QByteArray bytes(6000, Qt::Uninitialized);
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// What a caller can learn from an answer, failures included.
struct Reading {
  // Set only when reading the answer itself fails; the other fields then stay empty.
  std::string error;
  std::string image;  // the bytes, "none", or "error: …"
  std::string text;
  std::string finish;
  std::string block;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// GoogleTest calls this when a comparison fails. The image is cut to 60 bytes because it holds raw
// picture bytes, thousands of them in these cases.
void PrintTo(const Reading& r, std::ostream* out) {
  *out << "{error: " << r.error << ", image: " << r.image.substr(0, 60) << ", text: " << r.text
       << ", finish: " << r.finish << ", block: " << r.block << "}";
}

// Failures become fields instead of leaving the function, so two ways of reading can be compared
// with one equality, error wording included. A refused image has a try block of its own, so the
// text and the reasons are still collected after it.
Reading reading(const std::function<GenerateAnswer()>& read) {
  Reading r;
  GenerateAnswer answer;
  try {
    answer = read();
  } catch (const Error& error) {
    r.error = error.what();
    return r;
  }
  try {
    const std::optional<QByteArray> image = answer.image();
    r.image = image ? image->toStdString() : "none";
  } catch (const Error& error) {
    r.image = std::string("error: ") + error.what();
  }
  // The placeholder keeps an answer without text distinct from one whose text is empty.
  r.text = answer.text().value_or("(no text)");
  r.finish = answer.finish_reason();
  r.block = answer.block_reason();
  return r;
}

// The way answers were read before: the whole text parsed into one value.
Reading whole_value(const std::string& text) {
  return reading([&] {
    // Empty text is not valid JSON, so it is mapped to an empty object here; the "empty" case
    // expects a reading without image or error, not a parse failure.
    return GenerateAnswer{text.empty() ? Json::object() : json::parse(text, "The Gemini answer")};
  });
}

// The data is pasted into the JSON as it stands, without escaping, so a case can pass a backslash
// sequence and have it reach the reader as a JSON escape.
std::string part(const std::string& data, bool thought = false) {
  return R"({"inlineData": {"mimeType": "image/png", "data": ")" + data + R"("})" +
         (thought ? R"(, "thought": true})" : "}");
}

// A field follows the candidates, so there is still JSON to check after the image. Cutting the
// last 5 characters, as one case does, ends the text right after "modelVersion": with the image
// data complete.
std::string answer_of(const std::string& parts, const std::string& finish = "STOP") {
  return R"({"candidates": [{"content": {"role": "model", "parts": [)" + parts + R"(]}, "finishReason": ")" + finish +
         R"(", "index": 0}], "modelVersion": "m"})";
}

struct AnswerCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  bool left_out;          // the image is read from the text, not the value
  std::string expected;   // a fragment of the reading: the image, an error
};

void PrintTo(const AnswerCase& row, std::ostream* out) { *out << row.name; }

class AnswerReading : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerReading, GivesWhatTheWholeValueGave) {
  const AnswerCase& row = GetParam();
  const Reading expected = whole_value(row.text);
  // Captured by the lambda because a Reading does not say where the image came from. It stays
  // false when read_answer throws, which is why the malformed rows expect false.
  bool left_out = false;
  const Reading actual = reading([&] {
    GenerateAnswer answer = read_answer(row.text);
    left_out = answer.received != nullptr;
    return answer;
  });
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(left_out, row.left_out);
  // Equality alone would also pass if both ways went wrong alike, so each row names a fragment it
  // must contain. The bars tie a fragment to its field: "|none|" can match an image field of
  // "none" between its neighbours.
  const std::string seen = actual.error + "|" + actual.image + "|" + actual.text + "|" + actual.finish + "|" + actual.block;
  EXPECT_NE(seen.find(row.expected), std::string::npos) << seen.substr(0, 300);
}

// The two seeds lie 16 apart, so the arrays differ at every position and taking the wrong image
// cannot go unnoticed.
const QByteArray FIRST = long_bytes('a');
const QByteArray SECOND = long_bytes('q');

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerReading,
    ::testing::Values(
        AnswerCase{"image", answer_of(part(b64(FIRST))), true, FIRST.toStdString()},
        AnswerCase{"indented", Json::parse(answer_of(part(b64(FIRST)))).dump(2), true, FIRST.toStdString()},
        AnswerCase{"image_after_thought_image",
                   answer_of(part(b64(SECOND), true) + ", " + R"({"text": "Here", "thought": true}, )" +
                             part(b64(FIRST))),
                   true, FIRST.toStdString()},
        AnswerCase{"thought_only", answer_of(part(b64(SECOND), true)), true, "|none|"},
        AnswerCase{"second_candidate", R"({"candidates": [{"content": {}, "finishReason": "NO_IMAGE"}, )" +
                                           std::string(R"({"content": {"parts": [)") + part(b64(SECOND)) + "]}}]}",
                   true, SECOND.toStdString() + "|(no text)|NO_IMAGE|"},
        AnswerCase{"blocked", R"({"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}, "modelVersion": "m"})",
                   false, "|PROHIBITED_CONTENT"},
        AnswerCase{"no_candidates", R"({"candidates": []})", false, "|none|"},
        AnswerCase{"empty", "", false, "|none|"},
        AnswerCase{"url_safe", answer_of(part(FIRST.toBase64(QByteArray::Base64UrlEncoding).toStdString())), true,
                   FIRST.toStdString()},
        AnswerCase{"bad_padding", answer_of(part(b64(FIRST) + "A=")), true, "not valid base64"},
        AnswerCase{"line_breaks", answer_of(part(b64(FIRST).insert(76, "\\n"))), false, "not valid base64"},
        AnswerCase{"escaped_slash", answer_of(part(b64(FIRST).insert(0, "\\/"))), false, "|(no text)|STOP|"},
        AnswerCase{"repeated_data_key_takes_the_last",
                   answer_of(R"({"inlineData": {"data": ")" + b64(SECOND) + R"(", "data": ")" + b64(FIRST) + "\"}}"),
                   true, FIRST.toStdString()},
        AnswerCase{"data_in_a_text",
                   answer_of(R"({"text": "{\"data\": \")" + b64(SECOND) + R"(\"} and \\\"data\": \")" + b64(SECOND) +
                             R"(\""}, )" + part(b64(FIRST))),
                   true, FIRST.toStdString()},
        AnswerCase{"escaped_key", answer_of(R"({"inlineData": {"d\u0061ta": ")" + b64(FIRST) + "\"}}"), false,
                   FIRST.toStdString()},
        AnswerCase{"nul_of_its_own", answer_of(R"({"text": "a\u0000b"}, )" + part(b64(FIRST))), false,
                   FIRST.toStdString()},
        AnswerCase{"unicode_text", answer_of(R"({"text": "caf\u00e9 \"ok\" \u2014 \ud83d\ude00"}, )" + part(b64(FIRST))),
                   true, "caf\u00e9 \"ok\" \u2014 \U0001F600"},
        AnswerCase{"data_not_a_string", answer_of(R"({"inlineData": {"data": 12}}, )" + part(b64(FIRST))), true,
                   FIRST.toStdString()},
        AnswerCase{"truncated_in_the_data", answer_of(part(b64(FIRST))).substr(0, 3000), false, "is not valid JSON (line 1"},
        AnswerCase{"cut_after_the_data", answer_of(part(b64(FIRST))).substr(0, answer_of(part(b64(FIRST))).size() - 5),
                   false, "is not valid JSON (line 1"},
        AnswerCase{"trailing_comma", answer_of(part(b64(FIRST)) + ","), false, "is not valid JSON (line 1"},
        AnswerCase{"garbage_after_the_data", answer_of(R"({"inlineData": {"data": ")" + b64(FIRST) + R"(" x}})"), false,
                   "is not valid JSON (line 1"},
        AnswerCase{"number_out_of_range", answer_of(part(b64(FIRST))).replace(1, 0, "\n\"n\": 1e999,"), false,
                   "holds a number out of range (line 2"},
        AnswerCase{"too_deep", std::string(70, '[') + "{\"data\": \"" + b64(FIRST) + "\"}" + std::string(70, ']'), false,
                   "nested more than 64 levels deep"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Base64, DecodesAndRefusesExactlyAsQtDoes) {
  // Every text of up to six characters over characters that matter: both
  // alphabets' extra characters, padding, white space and a byte above 127.
  const std::string alphabet = "A/-_=+\n\xff";
  // Counts the texts of the current length: 1, 8, 64 and so on up to 262144 for six characters.
  std::size_t texts = 1;
  for (int length = 0; length <= 6; ++length, texts *= alphabet.size()) {
    for (std::size_t code = 0; code < texts; ++code) {
      std::string text;
      // Reads the code as a base-8 number, lowest digit first. With length 2, code 10 gives digits
      // 2 and 1, so the text is "-/". The length test, not a zero remainder, ends the loop, so
      // leading zeros become "A".
      for (std::size_t rest = code; text.size() < static_cast<std::size_t>(length); rest /= alphabet.size())
        text += alphabet[rest % alphabet.size()];
      QByteArray standard = QByteArray::fromStdString(text);
      // Qt's standard decoding refuses the URL-safe characters, while decode_base64 takes both
      // alphabets, even mixed in one text. Translating first makes the two comparable.
      standard.replace('-', '+').replace('_', '/');
      // Without this option Qt skips invalid characters instead of reporting them.
      const auto qt = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
      const std::optional<QByteArray> ours = decode_base64(text);
      ASSERT_EQ(ours.has_value(), bool(qt)) << text;
      if (ours) {
        ASSERT_EQ(*ours, *qt) << text;
      }
    }
  }
}

TEST(Base64, WritesWhatQtWritesAndReadsItBack) {
  std::mt19937 random(7);
  // The lengths pass through every remainder of division by 3, so endings with no, two and one "="
  // are all written. The fixed seed repeats the same bytes on each run.
  for (int length = 0; length < 300; ++length) {
    QByteArray bytes(length, Qt::Uninitialized);
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Text already present shows that append_base64 adds to the string and leaves what was there;
    // 7 is the length of this prefix.
    std::string text = "prefix:";
    append_base64(text, bytes);
    ASSERT_EQ(text, "prefix:" + bytes.toBase64().toStdString());
    ASSERT_EQ(decode_base64(std::string_view(text).substr(7)), bytes);
  }
}

// The body as it was made before: the whole request as one value, dumped.
std::string whole_value_body(const Content& content, const Json& config) {
  // Starts as an array so that empty content is written as [] and not as null.
  Json parts = Json::array();
  for (const Part& part : content) {
    switch (part.kind) {
      case Part::Kind::text: parts.push_back({{"text", part.text}}); break;
      case Part::Kind::inline_image:
        parts.push_back({{"inlineData", {{"mimeType", part.mime}, {"data", part.bytes.toBase64().toStdString()}}}});
        break;
      case Part::Kind::file_reference:
        parts.push_back({{"fileData", {{"mimeType", part.mime}, {"fileUri", part.uri}}}});
        break;
    }
  }
  return Json{{"contents", Json::array({{{"role", "user"}, {"parts", parts}}})}, {"generationConfig", config}}.dump();
}

TEST(RequestBody, IsByteForByteTheDumpOfTheWholeValue) {
  // The parts cover what writing by hand could get wrong: characters JSON must escape, empty text,
  // an empty image, quotes in a file address, and two bytes whose base64, "+/8=", uses both
  // special characters and padding.
  const Content content{
      Part::of_text("Adapt it: \"quotes\", back\\slash, tab\t, line\n, bell\x07, caf\u00e9 \u2014 \U0001F600 · ×"),
      Part::of_text("MASTER VISUAL"),
      Part::of_inline(long_bytes('m'), "image/jpeg"),
      Part::of_text(""),
      Part::of_inline(QByteArray("\xfb\xff", 2), "image/png"),
      Part::of_inline(QByteArray(), "image/png"),
      Part::of_file("https://host/v1beta/files/a b?c=\"d\"", "image/webp"),
  };
  const Json image_config = {{"responseModalities", {"IMAGE"}}, {"imageConfig", {{"aspectRatio", "4:5"}, {"imageSize", "4K"}}}};
  const Json json_config = {{"responseMimeType", "application/json"},
                            {"responseSchema", {{"type", "OBJECT"}, {"properties", {{"x", {{"minimum", 0.5}}}}}}}};
  for (const Json& config : {image_config, json_config}) {
    EXPECT_EQ(request_body(content, config), whole_value_body(content, config));
    // Without parts there is nothing to separate, so this checks the empty list's brackets.
    EXPECT_EQ(request_body({}, config), whole_value_body({}, config));
  }
}

TEST(RequestBody, RefusesTextThatIsNotUtf8AsTheDumpDid) {
  // The bad byte comes after a long image, yet the message must match the dump's, which gives the
  // byte's position within its own string, here 3.
  const Content content{Part::of_inline(long_bytes('x'), "image/png"), Part::of_text("ok \xff then")};
  std::string expected;
  try {
    whole_value_body(content, Json::object());
  } catch (const nlohmann::json::type_error& error) {
    expected = error.what();
  }
  // If the dump raised no error there would be nothing to compare with, so the test stops here.
  ASSERT_FALSE(expected.empty());
  try {
    request_body(content, Json::object());
    FAIL() << "no error";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_EQ(error.what(), expected);
  }
}

}  // namespace
}  // namespace tovra::model::gemini
