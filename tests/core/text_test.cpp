#include "text/text.h"

#include <gtest/gtest.h>

namespace tovra::core {
namespace {

TEST(Trimmed, UnicodeWhiteSpaceAsQtTrimsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"  key \t\n", "key"},
      {"\u00a0\u00a0key\u00a0", "key"},          // non-breaking spaces
      {"\u2003\u3000key\u2028\u2029", "key"},    // em space, ideographic space, separators
      {"\xc2\x85key\x0b\x0c", "key"},            // next line, vertical tab, form feed
      {"\u00a0 \u3000", ""},
      {"a\u00a0b", "a\u00a0b"},                  // the middle is kept
      {"\u200bkey", "\u200bkey"},                // a zero-width space is not white space to Qt
      {" \xff key \xfe ", "\xff key \xfe"},      // bytes that are not UTF-8 stay as they are
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trimmed(text), expected) << text;
}

TEST(OutsideText, InvalidBytesBecomeReplacementCharactersAndLongTextIsCut) {
  EXPECT_EQ(valid_utf8("Passerelle d\xe9" "faillante"), "Passerelle d\uFFFD" "faillante");
  EXPECT_EQ(valid_utf8("\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80"),  // overlong, surrogate, beyond U+10FFFF
            "\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(valid_utf8("中文 ok"), "中文 ok");
  EXPECT_EQ(valid_utf8("cut \xe4\xb8"), "cut \uFFFD\uFFFD");

  EXPECT_EQ(outside_text("中文中文", 3), "中文中\u2026");
  EXPECT_EQ(outside_text("中文中", 3), "中文中");
  EXPECT_EQ(outside_text(std::string(5000, 'x')).size(), MAX_OUTSIDE_TEXT + std::string("\u2026").size());
}

TEST(Redacted, EveryOccurrenceOfTheTrimmedKey) {
  EXPECT_EQ(redacted("key=abc; again abcabc", " abc\u00a0"), "key=[redacted]; again [redacted][redacted]");
  EXPECT_EQ(redacted("nothing to hide", "  "), "nothing to hide");
  EXPECT_EQ(redacted("red", "red"), "[redacted]");  // the mark holds the key: no endless loop
}

}  // namespace
}  // namespace tovra::core
