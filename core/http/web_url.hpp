#pragma once

#include "core/http/form_encoding.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// An absolute URL parsed and serialised the way browsers do (the WHATWG URL Standard): scheme and
// host lower-cased, international names in their ASCII form, IP addresses in canonical form, the
// scheme's default port dropped, dot segments resolved and unsafe characters percent-encoded.
// The authorize URL is opened in a browser, so it must be the text a browser would make of it.
struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host; // serialised: domain, dotted IPv4 or "[...]" IPv6
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string path; // serialised, beginning with "/" unless opaque or empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Appends form-encoded pairs to the query, after a "&" when there is one already.
  void append_query_pairs(const FormPairs& pairs);
  std::string serialize() const;
};

// Fails with an Http error naming what the parser rejected ("relative URL without a base",
// "empty host", "invalid port number", ...).
Result<WebUrl> parse_web_url(std::string_view input);

// A server's URL as the user wrote it, without the slashes at its end, so that API paths, which
// begin with their own "/", are appended to it.
std::string_view without_trailing_slashes(std::string_view url);

// A URL fit for an error or the log: without user name, password, query and fragment, which may
// carry secrets (a login page's return address, a signed download's key).
std::string url_without_secrets(std::string_view url);

} // namespace brindle
