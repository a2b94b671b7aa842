/*
 * Checks the text helpers on raw UTF-8 bytes: repairing and reading characters, cutting, trimming,
 * splitting, parsing decimals and lower-casing. Inputs are mostly spelled as byte escapes so that
 * broken and unusual sequences are exact. A shared rule runs through them: a character is handled
 * whole, and bytes that form none are replaced or left in place, never taken for something else.
 */
#include "core/util/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindle {
namespace {

using ::testing::ElementsAre;

TEST(Utf8, EachBadSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xFF"
  // followed directly by b would be read as one escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r}, // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                           // truncated three-byte sequence: one U+FFFD
      {"\xC0\xAF", r + r},                 // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},         // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
    // A text is valid exactly when repairing it changes nothing, so the table needs no column for
    // validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, ReadsCharactersOneAtATimeAsSanitizingWould) {
  for (const std::string in : {"caf\xC3\xA9 \xF0\x9F\x98\x80",
                               "a\xFF"
                               "b",
                               "\xE2\x82", "\xED\xA0\x80x"}) {
    std::string read;
    // The loop has no step of its own: next_code_point moves pos forward. It must do so on bad
    // bytes too, or the loop would not end.
    for (std::size_t pos = 0; pos < in.size();)
      append_utf8(read, next_code_point(in, pos));
    EXPECT_EQ(read, sanitize_utf8(in)) << in;
  }
}

TEST(CutText, KeepsWholeCharactersAndSaysHowMuchWasLeftOut) {
  const std::string euro = "\xE2\x82\xAC"; // three bytes
  // The limit counts the bytes kept, and the note comes on top of it. "ab€cd" has 7 bytes; a limit
  // of 4 falls inside the euro sign, so the cut moves back to 2 and 5 bytes are left out. In the
  // last case 5242880 - 4096 = 5238784.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"short", 5, "short"},
      {"", 0, ""},
      {"abcdef", 4, "abcd\u2026 (2 bytes left out)"},
      {"ab" + euro + "cd", 4, "ab\u2026 (5 bytes left out)"}, // never half a character
      {"ab" + euro + "cd", 5, "ab" + euro + "\u2026 (2 bytes left out)"},
      {euro + euro, 2, "\u2026 (6 bytes left out)"},
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9\u2026 (1 byte left out)"},
      {std::string(5 * 1024 * 1024, 'x'), 4096,
       std::string(4096, 'x') + "\u2026 (5238784 bytes left out)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_text(c.in, c.max), c.out) << c.in.substr(0, 20) << " / " << c.max;
}

TEST(Whitespace, TrimsTheUnicodeWhiteSpaceSetOnly) {
  EXPECT_EQ(trim(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80wide\xE2\x80\xA8\xC2\x85"),
            "wide"); // NBSP, ideographic, LS, NEL
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // Bad bytes are never trimmed away.
  EXPECT_EQ(trim(" \xA0 "), "\xA0");
  // Text of nothing but white space trims to an empty result.
  EXPECT_EQ(trim("   "), "");
}

TEST(Whitespace, SplitsWordsAtRunsOfWhiteSpace) {
  // The bytes E2 80 83 are an em space, which separates words just as a tab does.
  EXPECT_THAT(split_whitespace("  abc\t de\xE2\x80\x83"
                               "f\n"),
              ElementsAre("abc", "de", "f"));
  // White space alone gives no words at all, not one empty word.
  EXPECT_THAT(split_whitespace(" \xC2\xA0 "), ElementsAre());
  EXPECT_THAT(split_whitespace("\xC3\xA9t\xC3\xA9"), ElementsAre("\xC3\xA9t\xC3\xA9"));
}

TEST(Lines, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  // A line feed ends a line, so the last one adds no empty line after "d", while the blank line in
  // the middle is kept. A carriage return with no line feed after it stays in the text.
  EXPECT_THAT(split_lines("a\r\nb\n\nc\rd\n"), ElementsAre("a", "b", "", "c\rd"));
  EXPECT_THAT(split_lines("last"), ElementsAre("last"));
  EXPECT_THAT(split_lines(""), ElementsAre());
}

TEST(Decimal, TakesDigitsOnlyWithinTheTypesRange) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> out;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.in), c.out) << c.in;
  // The largest 64-bit value must pass and the next one fail, so overflow has to be noticed rather
  // than wrap round to 0.
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(parse_decimal<std::uint64_t>("18446744073709551616"));
  // An eight-bit type is still read as a number, not as a character.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255u);
  EXPECT_FALSE(parse_decimal<std::uint8_t>("256"));
}

TEST(Lower, UsesFullUnicodeLowerCasing) {
  EXPECT_EQ(to_lower("README.Md"), "readme.md");
  EXPECT_EQ(to_lower("\xC3\x9C"
                     "BER"),
            "\xC3\xBC"
            "ber");                                            // Ü
  // The sigma opens the word, so it becomes the ordinary σ and not the form used at the end of a
  // word.
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1"); // ΣΑ
  // Two bytes become three here, so the result can be longer than the input.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                // İ: two characters
  // One normal form (NFC), however the accent was written.
  EXPECT_EQ(to_lower("CAFE\xCC\x81"), "caf\xC3\xA9"); // E + combining acute
  EXPECT_EQ(to_lower("CAF\xC3\x89"), "caf\xC3\xA9");  // É
}

} // namespace
} // namespace brindle
