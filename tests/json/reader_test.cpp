/*
 * Pins the exact results, error wording and positions that a JSON reader gives, together with the
 * two helpers that quote strings and print floating-point numbers. Most cases are table rows: a
 * parameterized test hands the row's text to a fresh Reader or to the quoting helper and compares
 * the outcome with the expected string. Syntax is checked by skipping a value and then finishing
 * the text, types by asking for an integer, boolean or string. The remaining tests cover what a
 * row cannot show, such as nesting depth, reading an array step by step and very long strings.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace vellumark::json {
namespace {

// Flattens success and failure into one string, so a table needs a single expected column. The
// success value is dropped, so tests that care about it must dereference the result themselves.
// The returned string owns its characters and therefore outlives a temporary Reader passed in the
// same expression.
template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

// Reads a whole text for its syntax alone.
std::string check_syntax(std::string_view text) {
  Reader reader(text);
  Status status = reader.skip_value();
  // finish() runs only after a clean skip, so the first error is the one kept. It is what rejects
  // leftovers: in "nullx" the skip accepts null and finish() then reports the x at column 5, while
  // blanks after the value are accepted.
  if (status.ok()) status = reader.finish();
  return outcome(status);
}

struct SyntaxCase {
  const char* name;
  // A view of a string literal, which lives as long as the program, so the rows never dangle.
  std::string_view text;
  const char* expected;
};

const SyntaxCase kSyntaxCases[] = {
    {"WellFormed", R"({"a":[1,-2.5e3,0,true,false,null,{}],"b":"\u00e9\ud83d\ude00\/"} )", "ok"},
    {"AllWhiteSpaceKinds", " \t\r\n[ 1 ,\t2\r\n]\n", "ok"},
    {"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
    {"OnlyWhiteSpace", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
    {"FormFeedIsNoWhiteSpace", "\f1", "expected value at line 1 column 1"},
    {"ByteOrderMarkIsNoWhiteSpace", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"NoBreakSpaceIsNoWhiteSpace", "[\xC2\xA0]", "expected value at line 1 column 2"},
    {"UnknownStart", "x", "expected value at line 1 column 1"},
    {"LeadingPlus", "+1", "expected value at line 1 column 1"},
    {"LeadingPoint", ".5", "expected value at line 1 column 1"},
    {"LiteralMisspelt", "trux", "expected ident at line 1 column 4"},
    {"LiteralCutShort", "nul", "EOF while parsing a value at line 1 column 3"},
    {"LiteralWithTail", "nullx", "trailing characters at line 1 column 5"},
    {"LeadingZero", "01", "invalid number at line 1 column 2"},
    {"MinusAlone", "-", "invalid number at line 1 column 1"},
    {"MinusLetter", "-a", "invalid number at line 1 column 2"},
    {"FractionWithoutDigits", "1.x", "invalid number at line 1 column 3"},
    {"ExponentWithoutDigits", "1e+", "invalid number at line 1 column 3"},
    {"NumberBeyondEveryTypeIsWellFormed", "[-1e400, 1e99999999999999999999, 123456789e-999999]", "ok"},
    {"TinyNumberIsZero", "1e-400", "ok"},
    {"HugeIntegerIsANumber", "123456789012345678901234567890", "ok"},
    {"KeyNotAString", "{1:2}", "key must be a string at line 1 column 2"},
    {"KeyAfterCommaNotAString", "{\"a\":1,2}", "key must be a string at line 1 column 8"},
    {"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"MissingCommaInObject", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"MissingCommaInArray", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"TrailingCommaInObject", "{\"a\":1 , }", "trailing comma at line 1 column 10"},
    {"TrailingCommaInArray", "[1,]", "trailing comma at line 1 column 4"},
    {"EofInObject", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"EofBeforeColon", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"EofAfterColon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"EofInList", "[1", "EOF while parsing a list at line 1 column 2"},
    {"EofAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"EofInString", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"RawControlCharacter", "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"RawLineFeedInString", "\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
    {"BadHexDigit", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
    {"HexEscapeCutShort", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"LoneTrailingSurrogate", "\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
    {"LeadingSurrogateAlone", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"LeadingSurrogateThenOtherEscape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"LeadingSurrogateThenNonSurrogate", "\"\\ud800\\u0041\"",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"SecondValue", "{} {}", "trailing characters at line 1 column 4"},
    {"LineAndColumnCounted", "[\n1,\n  x]", "expected value at line 3 column 3"},
};

class Syntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, ReportsTheFirstFault) { EXPECT_EQ(check_syntax(GetParam().text), GetParam().expected); }

// googletest requires the generated names to be non-empty, unique within the suite and made of
// ASCII letters, digits and underscores, so new rows need names that keep to this.
INSTANTIATE_TEST_SUITE_P(Texts, Syntax, testing::ValuesIn(kSyntaxCases), testing_support::CaseName());

// Column 129 is the first bracket past the limit, which puts kMaxDepth at 128. Changing the
// constant means changing both expected columns.
TEST(Nesting, AllowsTheBudgetAndRefusesOneMore) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(check_syntax(deepest), "ok");
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(check_syntax(too_deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Runs kMaxDepth + 1 times. Each level adds the five characters {"a": so 128 levels fill 640
  // columns and the refused brace stands at 641. Objects and arrays thus meet the same limit.
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_EQ(check_syntax(objects), "recursion limit exceeded at line 1 column 641");
}

// Each round opens four containers and closes them again, 4000 in all, yet the depth never exceeds
// five. A reader that counted opened containers instead of currently open ones would fail here.
// The final 1 is needed because the last round leaves a comma behind.
TEST(Nesting, ClosedContainersGiveTheirBudgetBack) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += "[[{\"a\":[]}]],";
  text += "1]";
  EXPECT_EQ(check_syntax(text), "ok");
}

struct ValueCase {
  const char* name;
  std::string_view text;
  // "ok" shows only that the read succeeded; the numbers themselves are compared in the ReadI32
  // test.
  const char* expected;
};

// What a type error calls the value it met, and the signed 32-bit range.
const ValueCase kI32Cases[] = {
    {"Zero", "0", "ok"},
    {"Largest", "2147483647", "ok"},
    {"Smallest", "-2147483648", "ok"},
    {"AboveRange", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
    {"BelowRange", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
    {"LargestUnsigned64", "18446744073709551615",
     "invalid value: integer `18446744073709551615`, expected i32 at line 1 column 20"},
    {"SmallestSigned64", "-9223372036854775808",
     "invalid value: integer `-9223372036854775808`, expected i32 at line 1 column 20"},
    {"BeyondUnsigned64", "18446744073709551616",
     "invalid type: floating point `18446744073709551616.0`, expected i32 at line 1 column 20"},
    {"BeyondSigned64", "-9223372036854775809",
     "invalid type: floating point `-9223372036854775808.0`, expected i32 at line 1 column 20"},
    {"WholeFraction", "3.0", "invalid type: floating point `3.0`, expected i32 at line 1 column 3"},
    {"Exponent", "1e3", "invalid type: floating point `1000.0`, expected i32 at line 1 column 3"},
    {"CapitalExponent", "2E1", "invalid type: floating point `20.0`, expected i32 at line 1 column 3"},
    {"NegativeZero", "-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
    {"Fraction", "1.5", "invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
    {"ShortestForm", "0.1", "invalid type: floating point `0.1`, expected i32 at line 1 column 3"},
    {"Null", "null", "invalid type: null, expected i32 at line 1 column 4"},
    {"True", " true", "invalid type: boolean `true`, expected i32 at line 1 column 5"},
    {"False", "false", "invalid type: boolean `false`, expected i32 at line 1 column 5"},
    {"StringOfDigits", "\"3\"", "invalid type: string \"3\", expected i32 at line 1 column 3"},
    {"StringWithEscapes", R"("q\"b\\t\t\u0001é")",
     "invalid type: string \"q\\\"b\\\\t\\t\\u{1}é\", expected i32 at line 1 column 19"},
    {"Array", "[1]", "invalid type: sequence, expected i32 at line 1 column 1"},
    {"Object", "{\"a\":1}", "invalid type: map, expected i32 at line 1 column 1"},
    {"MalformedValueReportsItsSyntax", "tru", "EOF while parsing a value at line 1 column 3"},
    {"NumberBeyondEveryType", "-1e400", "number out of range at line 1 column 6"},
};

// The rows show how a number is classed before its range is checked. Whole numbers that fit 64
// bits, signed or unsigned, are integers and fail with "invalid value" when outside i32; a
// fraction, an exponent, -0 or a larger magnitude makes a floating point and an "invalid type",
// even for 3.0. Scalars are reported at their last byte, arrays and objects at their opening
// bracket. Columns count bytes: the two-byte é in StringWithEscapes puts the closing quote at 19,
// not 18.
class I32 : public testing::TestWithParam<ValueCase> {};

TEST_P(I32, ReadsOrNamesTheValue) {
  Reader reader(GetParam().text);
  EXPECT_EQ(outcome(reader.read_i32()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, I32, testing::ValuesIn(kI32Cases), testing_support::CaseName());

// Shows the calling order for arrays: begin_array, then next_element before every element, which
// turns false at the closing bracket, and finish last.
TEST(ReadI32, GivesTheNumber) {
  Reader reader("[-2147483648, 7]");
  ASSERT_TRUE(reader.begin_array("a sequence").ok());
  ASSERT_TRUE(*reader.next_element());
  // The literal 2147483648 does not fit a 32-bit int, so it takes a wider type and its negation is
  // exact.
  EXPECT_EQ(*reader.read_i32(), -2147483648);
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(*reader.read_i32(), 7);
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.finish().ok());
}

// Neither the number 1 nor the string "true" is converted to a boolean.
TEST(ReadBoolean, TakesOnlyTheLiterals) {
  EXPECT_EQ(*Reader("true").read_boolean(), true);
  EXPECT_EQ(*Reader("false").read_boolean(), false);
  EXPECT_EQ(outcome(Reader("1").read_boolean()), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(outcome(Reader("\"true\"").read_boolean()),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

struct TextCase {
  const char* name;
  std::string_view text;
  // A view with a length, because decoded text may contain a NUL. The HexEscapes row passes 7
  // explicitly (1 + 2 + 3 + 1 bytes); built from the bare literal, the view would stop before the
  // NUL.
  std::string_view decoded;
};

const TextCase kTextCases[] = {
    {"Empty", R"("")", ""},
    {"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"HexEscapes", R"("\u0041\u00e9\u20AC\u0000")", std::string_view("A\xC3\xA9\xE2\x82\xAC\0", 7)},
    {"SurrogatePair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    {"RawUtf8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"DeleteAndSlashAsIs", "\"\x7F/\"", "\x7F/"},
};

class Text : public testing::TestWithParam<TextCase> {};

TEST_P(Text, DecodesEscapes) {
  Reader reader(GetParam().text);
  auto text = reader.read_text();
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Strings, Text, testing::ValuesIn(kTextCases), testing_support::CaseName());

TEST(ReadText, RefusesInvalidUtf8) {
  // In each text the quote is column 1 and the a is column 2, so the shared column 3 is where the
  // invalid sequence begins, however many bytes it has.
  const char* const kInvalid[] = {
      "\"a\xFF\"",              // never a UTF-8 byte
      "\"a\xC3\"",              // lead byte without its continuation
      "\"a\xC0\xAF\"",          // overlong form of '/'
      "\"a\xED\xA0\x80\"",      // encoded surrogate
      "\"a\xF4\x90\x80\x80\"",  // above U+10FFFF
  };
  for (const char* text : kInvalid) {
    EXPECT_EQ(outcome(Reader(text).read_text()), "invalid UTF-8 in string at line 1 column 3") << text;
  }
  // Skipped values are read for their JSON syntax alone.
  EXPECT_EQ(check_syntax("[\"a\xFF\"]"), "ok");
}

// A type error quotes at most 100 characters of the string it met, whole UTF-8 sequences, then "…".
TEST(ReadText, TypeErrorsQuoteAtMostAHundredCharacters) {
  // Uses the arguments context so that the messages end without a position, which would otherwise
  // vary with the length of the value.
  const auto error_for = [](const std::string& value) {
    return outcome(Reader("\"" + value + "\"", Context::kArguments).read_i32());
  };
  const auto quoted = [](const std::string& shown) { return "invalid type: string \"" + shown + "\", expected i32"; };
  const std::string hundred(100, 'a');
  EXPECT_EQ(error_for(hundred), quoted(hundred));
  EXPECT_EQ(error_for(hundred + "b"), quoted(hundred + "\u2026"));
  const std::string huge = error_for(std::string(10'000'000, 'a'));
  // An assertion rather than an expectation: if the text were not shortened, the test ends here
  // instead of printing ten million characters in the comparison below. The correct message has
  // about 140 bytes.
  ASSERT_LT(huge.size(), 200u);
  EXPECT_EQ(huge, quoted(hundred + "\u2026"));
  // 150 two-byte characters make 300 bytes. The expected cut at byte 200 is 100 characters,
  // proving that the limit counts characters and not bytes.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(error_for(accents), quoted(accents.substr(0, 200) + "\u2026"));
  // An escape in the input is one character, shown in its escaped form.
  EXPECT_EQ(error_for(std::string(99, 'a') + "\\t" + "tail"), quoted(std::string(99, 'a') + "\\t\u2026"));
}

// Covers a syntax error and a type error, both of which end in a position under the default
// context.
TEST(ArgumentsContext, CarriesNoPosition) {
  Reader reader("[1,]", Context::kArguments);
  EXPECT_EQ(outcome(reader.skip_value()), "trailing comma");
  EXPECT_EQ(outcome(Reader("3.0", Context::kArguments).read_i32()), "invalid type: floating point `3.0`, expected i32");
}

struct QuoteCase {
  const char* name;
  std::string_view text;
  const char* quoted;
};

const QuoteCase kQuoteCases[] = {
    {"Plain", "abc", R"("abc")"},
    {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"ShortEscapes", std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
    {"OtherControls", "\x01\x1B\x7F\xC2\x85", R"("\u{1}\u{1b}\u{7f}\u{85}")"},
    {"InvisibleFormatCharacters",
     "a\xE2\x80\x8B"
     "b\xEF\xBB\xBF",
     R"("a\u{200b}b\u{feff}")"},
    {"NonAsciiUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {"SingleQuoteAndSlashUnchanged", "'/", R"("'/")"},
    {"BrokenByte", "a\xFF", R"("a\x{ff}")"},
};

class DebugQuoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoted, EscapesWhatWouldNotShow) { EXPECT_EQ(debug_quoted(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Texts, DebugQuoted, testing::ValuesIn(kQuoteCases), testing_support::CaseName());

// Large and small magnitudes are written out without an exponent, the sign of zero is kept, and
// whole numbers get ".0" so they cannot be mistaken for integers. The I32 type errors show numbers
// in this same form, as with 1e3 appearing as 1000.0.
TEST(FormatFloatingPoint, ShortestPositionalWithPointZero) {
  EXPECT_EQ(format_floating_point(3.0), "3.0");
  EXPECT_EQ(format_floating_point(-0.0), "-0.0");
  EXPECT_EQ(format_floating_point(1000.0), "1000.0");
  EXPECT_EQ(format_floating_point(1.5), "1.5");
  EXPECT_EQ(format_floating_point(0.1), "0.1");
  EXPECT_EQ(format_floating_point(-2.5e-3), "-0.0025");
  EXPECT_EQ(format_floating_point(1e21), "1000000000000000000000.0");
}

}  // namespace
}  // namespace vellumark::json
