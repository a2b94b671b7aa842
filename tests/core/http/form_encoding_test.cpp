#include "core/http/form_encoding.hpp"
#include "core/http/http_status.hpp"

#include <gtest/gtest.h>

using namespace brindle;

TEST(FormEncoding, EncodesAsBrowsersDo) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"write:repository read:user", "write%3Arepository+read%3Auser"},
      {"http://127.0.0.1:48711/callback", "http%3A%2F%2F127.0.0.1%3A48711%2Fcallback"},
      {"~!'()+&=%", "%7E%21%27%28%29%2B%26%3D%25"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases)
    EXPECT_EQ(form_urlencode(text), encoded) << text;
  EXPECT_EQ(form_urlencode_pairs({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
}

TEST(FormEncoding, DecodesLeniently) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b", "a b"}, {"%41%4a%4A", "AJJ"},   {"100%", "100%"},        {"%zz%4", "%zz%4"},
      {"%%41", "%A"}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, // invalid UTF-8 becomes
                                                                       // U+FFFD
  };
  for (const auto& [encoded, text] : cases)
    EXPECT_EQ(form_urldecode(encoded), text) << encoded;
}

TEST(FormEncoding, PathSegmentsCannotLeaveTheirPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"team-1_game.v2~x", "team-1_game.v2~x"},
      {"a..b", "a..b"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../../user", "..%2F..%2Fuser"},
      {"x?y#z w", "x%3Fy%23z%20w"},
  };
  for (const auto& [segment, encoded] : cases)
    EXPECT_EQ(encode_path_segment(segment), encoded) << segment;
}

TEST(HttpStatus, ReasonPhraseFromOurOwnTable) {
  EXPECT_EQ(status_with_reason(400), "400 Bad Request");
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}
