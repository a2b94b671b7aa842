#include "core/http/web_url.hpp"

#include <gtest/gtest.h>

using namespace brindle;

TEST(WebUrl, NormalisesAsBrowsersDo) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Git.Example.COM:443/Gitea", "https://git.example.com/Gitea"},
      {"http://git.example.com:80", "http://git.example.com/"},
      {"http://git.example.com:08080/", "http://git.example.com:8080/"},
      {"https://git.example.com:80/", "https://git.example.com:80/"},
      {"  http://h/a/./b/../c\t", "http://h/a/c"},
      {"http://h/a/%2e%2E/b/.", "http://h/b/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/?q=a b'", "http://h/?q=a%20b%27"},
      {"http://h/#f g", "http://h/#f%20g"},
      {"http://user:p@ss@h/", "http://user:p%40ss@h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0::1]:3000/", "http://[::1]:3000/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://%41.example/", "http://a.example/"},
      {"git+ssh://Host/Path", "git+ssh://Host/Path"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& [input, serialized] : cases) {
    auto url = parse_web_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().display();
    EXPECT_EQ(url->serialize(), serialized) << input;
  }
}

TEST(WebUrl, RefusesWhatBrowsersRefuse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "relative URL without a base"},
      {"git.example.com/gitea", "relative URL without a base"},
      {"/gitea", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:8080/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:80x/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input << " parsed as " << url->serialize();
    EXPECT_EQ(url.error().kind(), CoreError::Kind::Http);
    EXPECT_EQ(url.error().display(), message) << input;
  }
}

TEST(WebUrl, QueryPairsGoBeforeTheFragmentAfterAnyQuery) {
  auto plain = parse_web_url("https://h/p");
  ASSERT_TRUE(plain);
  plain->append_query_pairs({{"a", "1 2"}, {"b", "/"}});
  EXPECT_EQ(plain->serialize(), "https://h/p?a=1+2&b=%2F");

  auto with_query = parse_web_url("https://h/p?x=y#frag");
  ASSERT_TRUE(with_query);
  with_query->append_query_pairs({{"a", "1"}});
  EXPECT_EQ(with_query->serialize(), "https://h/p?x=y&a=1#frag");
}

// Shown in errors and the log: whatever may carry a secret is left out, also from a URL the
// parser refuses.
TEST(WebUrl, WithoutSecretsKeepsOnlySchemeHostPortAndPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ann:pa55@Git.Example.com:8443/sso/login?ticket=s3cret#top",
       "https://git.example.com:8443/sso/login"},
      {"http://127.0.0.1:3000/api/v1/user", "http://127.0.0.1:3000/api/v1/user"},
      {"http://ann:pa55@exa mple.com/login?ticket=s3cret", "http://exa mple.com/login"},
      {"http://ann@[::1/login#x", "http://[::1/login"},
      {"no url at all?ticket=s3cret", "no url at all"},
  };
  for (const auto& [input, shown] : cases)
    EXPECT_EQ(url_without_secrets(input), shown) << input;
}
