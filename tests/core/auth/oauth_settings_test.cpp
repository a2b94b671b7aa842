/*
 * Checks the fixed OAuth settings, the two endpoint addresses derived from a server URL, and the
 * random values and challenge used for PKCE. The authorize URL is parsed and normalised for a
 * browser, while the token endpoint is the trimmed server URL with a path appended, so the same
 * settings can show two spellings of one server.
 */
#include "core/auth/oauth_settings.hpp"
#include "core/auth/pkce.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

using namespace brindle;

TEST(OAuthSettings, FixedValuesAndTheServerUrlWithoutTrailingSlashes) {
  // Only slashes at the end are cut, however many there are; a path stays, and so do spaces around
  // the text. "///" leaves nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"https://git.example.com", "https://git.example.com"},
      {"https://git.example.com//", "https://git.example.com"},
      {"https://git.example.com/gitea/", "https://git.example.com/gitea"},
      {" https://h ", " https://h "},
      {"///", ""},
  };
  for (const auto& [server_url, base_url] : cases)
    EXPECT_EQ(new_oauth_settings(server_url).base_url, base_url) << server_url;

  auto settings = new_oauth_settings("https://git.example.com");
  // Only the form is checked here: lower-case hex digits in groups of 8, 4, 4, 4 and 12.
  EXPECT_TRUE(std::regex_match(settings.client_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                          "[0-9a-f]{12}")))
      << settings.client_id;
  EXPECT_EQ(settings.redirect_uri, "http://127.0.0.1:48711/callback");
  EXPECT_EQ(settings.scopes, (std::vector<std::string>{"write:repository", "read:user"}));
  EXPECT_EQ(token_endpoint_url(new_oauth_settings("https://h/gitea/")),
            "https://h/gitea/login/oauth/access_token");
}

TEST(OAuthSettings, AuthorizeUrlIsWhatABrowserWouldOpen) {
  // In the authorize URL the scheme and host become lower case and 443, the default port of https,
  // disappears, while the path keeps its capital G. In the query the space between the scopes
  // becomes +, so a real + in the state has to become %2B.
  auto settings = new_oauth_settings("HTTPS://Git.Example.COM:443/Gitea/");
  settings.client_id = "b7c3f5e2-8a41-4d6e-9f0a-3c2e1d4b5a69";
  EXPECT_EQ(authorize_url(settings, "st+te/=", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://git.example.com/Gitea/login/oauth/authorize?response_type=code"
            "&client_id=b7c3f5e2-8a41-4d6e-9f0a-3c2e1d4b5a69"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A48711%2Fcallback"
            "&scope=write%3Arepository+read%3Auser&state=st%2Bte%2F%3D"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256");
  // The token endpoint is joined as text, never normalised.
  EXPECT_EQ(token_endpoint_url(settings),
            "HTTPS://Git.Example.COM:443/Gitea/login/oauth/access_token");
}

TEST(OAuthSettings, ServerUrlThatIsNoAbsoluteUrlIsABrokenSetUp) {
  // In turn: empty, without a scheme, a port above 65535, and a space in the host. Making the
  // settings does not check the URL; building the authorize URL throws.
  for (const char* server_url : {"", "git.example.com", "http://h:70000", "http://a b"}) {
    try {
      (void)authorize_url(new_oauth_settings(server_url), "s", "c");
      ADD_FAILURE() << server_url;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("authorize endpoint is a valid base URL"))
          << e.what();
    }
  }
}

TEST(Pkce, RandomTokensAreUrlSafeWithoutPadding) {
  // Base64 without padding needs 4n/3 characters, rounded up: 1 byte gives 2, 16 give 22, 32 give
  // 43.
  const std::pair<std::size_t, std::size_t> lengths[] = {{0, 0}, {1, 2},   {2, 3},
                                                         {3, 4}, {16, 22}, {32, 43}};
  for (auto [bytes, chars] : lengths) {
    // Repeated because the characters are random, and a wrong one might not turn up in a single
    // token.
    for (int i = 0; i < 20; ++i) {
      auto token = random_token(bytes);
      EXPECT_EQ(token.size(), chars) << bytes;
      EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_"),
                std::string::npos)
          << token;
    }
  }
  EXPECT_NE(random_token(32), random_token(32));
}

TEST(Pkce, ChallengeIsTheEncodedSha256OfTheVerifier) {
  // The example pair of the PKCE RFC (7636, appendix B).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = pkce_pair();
  // 43 characters are 32 random bytes in this encoding.
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
  EXPECT_NE(pair.challenge, pair.verifier);
}
