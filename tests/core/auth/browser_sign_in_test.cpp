/*
 * Checks the two text helpers of the browser sign-in: the one that takes code and state out of a
 * callback target, and the one that wraps a message in a complete HTTP answer.
 */
#include "core/auth/browser_sign_in.hpp"

#include <gtest/gtest.h>

using namespace brindle;

TEST(BrowserSignIn, CallbackQueryTakesCodeAndStateOnly) {
  struct Case {
    std::string target;
    CallbackQuery expected;
  };
  // Of a repeated key the last value wins. %41 becomes A and + a space, while the cut-off %2 stays
  // as text. "state" without = counts as absent, "code=" as empty. Keys match by case, and the
  // first = ends the key.
  const Case cases[] = {
      {"/callback", {}},
      {"/callback?", {}},
      {"/callback?code=abc&state=xyz", {"abc", "xyz"}},
      {"/callback?state=one&code=c&state=two", {"c", "two"}},
      {"/callback?state=%41b+c%2", {std::nullopt, "Ab c%2"}},
      {"/callback?code=&state", {"", std::nullopt}},
      {"/callback?Code=a&code%3D=b&x=1&state==s", {std::nullopt, "=s"}},
      {"/callbackx?code=a?b", {"a?b", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_callback_query(c.target), c.expected) << c.target;
}

TEST(BrowserSignIn, PageResponseIsOneCompleteAnswer) {
  auto response = http_page_response("Not found.");
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brindle</title></head><body "
      "style=\"font-family:system-ui,sans-serif;background:#16161a;color:#e7e7ea;display:flex;"
      "align-items:center;justify-content:center;height:100vh;margin:0\"><div "
      "style=\"text-align:center\"><h2 style=\"margin:0 0 .5rem\">Brindle</h2><p "
      "style=\"color:#9aa\">Not found.</p></div></body></html>";
  EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Content-Length: " +
                          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  // The length counts bytes, not characters.
  auto signed_in = http_page_response(sign_in_success_message);
  // "Not found." is 10 bytes, so the page less 10 is the frame around any message.
  EXPECT_NE(signed_in.find("Content-Length: " +
                           std::to_string(page.size() - 10 + sign_in_success_message.size())),
            std::string::npos);
}
