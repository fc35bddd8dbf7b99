/*
 * Checks that append_string() and append_integer() produce the same bytes as nlohmann::json does
 * for the same value. A table pins chosen strings to literal answers, and two loops sweep byte
 * pairs and four-byte sequences through written() and reference() and compare the results. Texts
 * are held as std::string because a NUL byte is ordinary input here.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace vellumark::json {
namespace {

// What the program's nlohmann-written answers hold for the same text.
std::string reference(const std::string& text) {
  // Constructing json from a std::string makes a string value; nothing is parsed. The false keeps
  // non-ASCII characters unescaped, and replace turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(const std::string& text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string every_control() {
  std::string text;
  // Covers 0x00 to 0x1F, the bytes JSON forbids unescaped in a string. Appending char by char
  // keeps the leading NUL, at which a string built from a plain literal would end.
  for (int byte = 0; byte < 0x20; ++byte) text += static_cast<char>(byte);
  return text;
}

struct StringCase {
  const char* name;
  std::string text;
  std::string expected;
  VELLUMARK_PRINT_AS_NAME(StringCase)
};

// Broken input gets one U+FFFD per maximal invalid part. E2 82 at the end is the start of a valid
// sequence and gives one; ED A0 80 gives three, because A0 cannot follow ED and the bytes then
// fail one by one. In the BrokenByAQuote row the quote ends the sequence but is still written,
// escaped.
const StringCase kStrings[] = {
    {"Empty", "", R"("")"},
    {"Plain", "Buy milk", R"("Buy milk")"},
    {"QuotesAndBackslashes", R"(say "hi" \ C:\dir\)", R"("say \"hi\" \\ C:\\dir\\")"},
    {"ShortEscapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"EveryControl", every_control(),
     R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
     R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
    {"DelAndSlashAsTheyAre", "\x7F / </b>", "\"\x7F / </b>\""},
    {"TwoThreeAndFourByteUtf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"LargestCodePoints", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
    {"LoneContinuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
    {"TruncatedAtTheEnd", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
    {"BrokenByAQuote", "\xF0\x9F\x98\"", "\"\xEF\xBF\xBD\\\"\""},
    {"Overlong", "\xC0\xAF\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"Surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80\xF5",
     "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
};

class StringWriting : public testing::TestWithParam<StringCase> {};

TEST_P(StringWriting, MatchesTheDocumentWriter) {
  // The literal answer fixes the result independently of the library; the second check keeps the
  // two writers in step.
  EXPECT_EQ(written(GetParam().text), GetParam().expected);
  EXPECT_EQ(written(GetParam().text), reference(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Json, StringWriting, testing::ValuesIn(kStrings), testing_support::CaseName());

// Every byte pair, alone and between plain text, covers each escape and each way a sequence can
// start, break or end early; the bytes that matter most for broken sequences get a third byte.
TEST(StringWriting, EveryBytePairMatchesTheDocumentWriter) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      // The casts are required: braces refuse to narrow an int variable to char.
      const std::string pair{static_cast<char>(first), static_cast<char>(second)};
      // Alone, an unfinished sequence is cut off by the end of the text; in the longer form it is
      // cut off by a z that must survive.
      for (const std::string& text : {pair, "a" + pair + "z"}) {
        ASSERT_EQ(written(text), reference(text)) << "bytes " << first << " " << second;
      }
    }
  }
}

TEST(StringWriting, BrokenLongSequencesMatchTheDocumentWriter) {
  // Several values sit on either side of the limits for a second byte: E0 needs at least A0, ED at
  // most 9F, F0 at least 90 and F4 at most 8F. With 17 followers in three places and 32 leads, the
  // loops compare 157,216 texts.
  const unsigned char kFollowers[] = {0x00, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                      0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4};
  for (int lead = 0xE0; lead <= 0xFF; ++lead) {
    for (unsigned char second : kFollowers) {
      for (unsigned char third : kFollowers) {
        for (unsigned char fourth : kFollowers) {
          const std::string text{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                 static_cast<char>(fourth)};
          // int{} prints a byte as a number; an unsigned char would be streamed as a character.
          ASSERT_EQ(written(text), reference(text))
              << "bytes " << lead << " " << int{second} << " " << int{third} << " " << int{fourth};
        }
      }
    }
  }
}

TEST(IntegerWriting, ExtremesAndSigns) {
  // The smallest int64_t has no positive counterpart in its type, so a writer that simply negates
  // would overflow on it.
  for (int64_t value : {int64_t{0}, int64_t{-1}, int64_t{7}, int64_t{std::numeric_limits<int32_t>::min()},
                        int64_t{std::numeric_limits<int32_t>::max()}, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max()}) {
    // Starting from a non-empty string shows that the number is appended and earlier output is
    // kept.
    std::string out = "[";
    append_integer(out, value);
    EXPECT_EQ(out, "[" + nlohmann::json(value).dump());
  }
}

}  // namespace
}  // namespace vellumark::json
