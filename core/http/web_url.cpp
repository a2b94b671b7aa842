/*
 * Takes a URL apart into encoded components and joins them again. parse_web_url works on a
 * shrinking view: scheme, then the fragment off the end, then authority, query and path; each step
 * relies on the earlier ones having removed their part. Hosts go through parse_host, which picks
 * IPv6, IPv4, domain or plain encoded text. Components are stored already encoded, so serialize
 * only concatenates, and url_without_secrets can parse, clear fields and serialise.
 */
#include "core/http/web_url.hpp"

#include "core/util/text.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <unicode/uidna.h>
#include <vector>

namespace brindle {
namespace {

// The percent-encode sets of the standard; every byte outside printable ASCII is always encoded.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Also keeps NUL away from the strchr calls below, which would match it against the string's
  // terminator.
  if (c < 0x20 || c > 0x7E)
    return true;
  switch (set) {
  case EncodeSet::C0Control:
    return false;
  case EncodeSet::Fragment:
    return std::strchr(" \"<>`", c) != nullptr;
  case EncodeSet::Query:
    return std::strchr(" \"#<>", c) != nullptr;
  case EncodeSet::SpecialQuery:
    return std::strchr(" \"#<>'", c) != nullptr;
  case EncodeSet::Path:
    return std::strchr(" \"#<>?`{}", c) != nullptr;
  case EncodeSet::Userinfo:
    return std::strchr(" \"#<>?`{}/:;=@[\\]^|", c) != nullptr;
  }
  return true;
}

// "%" is in none of the sets, so escapes already in the text stay as they are: "%20" does not
// become "%2520", and encoding a second time changes nothing.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
      append_percent_escape(out, c);
    else
      out += ch;
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  // "file" is special but has no default port, hence the separate test.
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

CoreError url_error(std::string_view what) {
  return CoreError::http(std::string(what));
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    // Without a further separator the count is npos and the rest is taken whole. Empty parts are
    // kept ("a..b" gives "a", "", "b") and there is at least one part, so callers may use back()
    // unchecked.
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

// --- IPv4 -----------------------------------------------------------------------------------

// One dotted part: decimal, "0x" hexadecimal or leading-zero octal. Saturates far above any
// valid value so overflow still reads as "too large".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  // A lone "0" stays decimal, "0x" with no digits after it reads as 0, and "08" fails because 8 is
  // no octal digit.
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix)
      return std::nullopt;
    value = value * radix + digit;
    // The largest limit a caller checks is 2^32, so a value held at 2^40 is still refused, and
    // 2^40 times 16 stays far from overflowing 64 bits.
    if (value > (std::uint64_t{1} << 40))
      value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return url_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n)
      return url_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255)
      return url_error("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave: with n numbers it must be below
  // 256^(5-n), so 2^32 for one and 256 for four.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return url_error("invalid IPv4 address");
  // "127.1" gives 1 + (127 << 24), which is 127.0.0.1.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  const auto fail = [] { return url_error("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The piece index just after the "::", which itself counts as one zero piece; unset while none
  // has been seen. A second "::" is refused.
  std::optional<int> compress;
  std::size_t p = 0;
  // Reads as NUL past the end, so the look-ahead below needs no bounds checks.
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto done = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return fail();
    p += 2;
    compress = ++piece;
  }
  while (!done()) {
    if (piece == 8)
      return fail();
    if (at(p) == ':') {
      if (compress)
        return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !done() && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // A dotted IPv4 tail fills two pieces, so at most six may come before it.
      if (length == 0 || piece > 6)
        return fail();
      // The digits just read as hexadecimal were the first decimal number: go back and read them
      // again.
      p -= length;
      int numbers_seen = 0;
      while (!done()) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail();
        }
        if (!is_digit(at(p)))
          return fail();
        std::optional<unsigned> v4;
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (!v4)
            v4 = digit;
          else if (*v4 == 0)
            return fail();
          else
            v4 = *v4 * 10 + digit;
          if (*v4 > 255)
            return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece;
      }
      if (numbers_seen != 4)
        return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end is an error. In "1::" the second colon is still ahead here, and
      // the next round takes it as the compression.
      if (done())
        return fail();
    } else if (!done()) {
      return fail();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", 2 was stored at index 2 with `compress` 2 and `piece` 3, so one swap takes it to
    // index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    // `best_len` starts at 1, so a single zero piece is written out; the strict comparison keeps
    // the first of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Past the start, the piece before the run has already written one colon: 1:0:0:0:0:0:0:2
      // becomes "1:" + ":" + "2".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7)
      out += ':';
  }
  return out + "]";
}

// --- hosts ----------------------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c) {
  return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr;
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once, on the first call, and shared by all later ones for the life of the process. If
  // opening fails, the null pointer is kept too, and every special-scheme domain is then refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  if (!idna)
    return url_error("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // Host names are not held to DNS length or hyphen rules here, as in browsers.
  constexpr uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A name that outgrows the buffer comes back as a failure status. A length of 0 is a name whose
  // characters were all ignored, such as a lone soft hyphen; the tolerated empty-label error would
  // otherwise let it through as an empty host.
  if (U_FAILURE(status) || (info.errors & ~tolerated) != 0 || length <= 0)
    return url_error("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here as well, so the substr below has both brackets to drop.
    if (input.back() != ']')
      return url_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: no lower-casing, no international names and no IPv4
  // reading, just a check and encoding.
  if (!special) {
    for (char c : input)
      if (is_forbidden_host_char(static_cast<unsigned char>(c)))
        return url_error("invalid domain character");
    return percent_encode(input, EncodeSet::C0Control);
  }
  // Decoding comes first, so "%65xample.com" is example.com. The forbidden characters are checked
  // only after decoding and mapping, as either step can produce one: "a%2Fb" turns into "a/b" and
  // is refused.
  auto domain = sanitize_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii)
    return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
      return url_error("invalid domain character");
  // Tested on the mapped name, so that digits in other Unicode forms are recognised as an address
  // too.
  if (ends_in_a_number(*ascii))
    return parse_ipv4(*ascii);
  return ascii;
}

// --- paths ----------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  if (s == "..")
    return true;
  if (s.size() != 4 && s.size() != 6)
    return false;
  std::string lower(s);
  for (auto& c : lower)
    if (c == 'E')
      c = 'e';
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// `text` is what follows the authority (or the scheme), up to the query or fragment.
std::string parse_path(std::string_view text, bool special) {
  // Only other schemes can have an empty path; for a special one the loop below yields a single
  // empty segment, written as "/".
  if (!special && text.empty())
    return {};
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!text.empty() && is_sep(text.front()))
    text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && !is_sep(text[end]))
      ++end;
    auto segment = text.substr(start, end - start);
    bool last = end >= text.size();
    if (is_double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped. As the last segment it leaves an
      // empty one for the closing slash: "/a/b/../c" becomes "/a/c", and "/a/b/.." becomes "/a/".
      if (!segments.empty())
        segments.pop_back();
      if (last)
        segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last)
        segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last)
      break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments)
    out += "/" + s;
  return out;
}

} // namespace

Result<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and blanks go, and tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  std::string input;
  for (char c : sanitize_utf8(raw))
    if (c != '\t' && c != '\n' && c != '\r')
      input += c;
  std::string_view rest = input;

  WebUrl url;
  std::size_t colon = 0;
  if (rest.empty() || !is_alpha(rest[0]))
    return url_error("relative URL without a base");
  // Dots and digits are valid in a scheme, so "localhost:8080" is not refused as relative: it
  // parses with scheme "localhost" and the opaque path "8080".
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon >= rest.size() || rest[colon] != ':')
    return url_error("relative URL without a base");
  // The scheme comparisons from here on, default_port's included, expect lower case.
  for (char c : rest.substr(0, colon))
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query come off the end first; nothing before them can contain "#".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front()))
      rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?')
      ++end;
    auto authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" ends the user information, so "me@mail@host" has the user name "me%40mail" and
    // the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // The first ":" splits: in "a:b:c" the password is "b:c", stored as "b%3Ac".
      auto pw = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, pw), EncodeSet::Userinfo);
      if (pw != std::string_view::npos)
        url.password = percent_encode(userinfo.substr(pw + 1), EncodeSet::Userinfo);
    }
    // The first ":" outside an IPv6 literal starts the port.
    std::size_t port_at = std::string_view::npos;
    // In "[::1]:8080" the colons inside the brackets are passed over and the one at index 5 starts
    // the port.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[')
        in_brackets = true;
      else if (authority[i] == ']')
        in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        port_at = i;
        break;
      }
    }
    auto host_text = authority.substr(0, port_at);
    if (host_text.empty()) {
      bool has_credentials_or_port =
          !url.username.empty() || !url.password.empty() || port_at != std::string_view::npos;
      if ((special && url.scheme != "file") || has_credentials_or_port)
        return url_error("empty host");
      // An empty host differs from none: serialize writes "//" for the former only.
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host)
        return host.error();
      url.host = *host;
      if (url.scheme == "file" && *url.host == "localhost")
        url.host = "";
    }
    if (port_at != std::string_view::npos) {
      auto port_text = authority.substr(port_at + 1);
      // A ":" with nothing after it is accepted as no port.
      if (!port_text.empty()) {
        auto port = parse_decimal<std::uint16_t>(port_text);
        if (!port)
          return url_error("invalid port number");
        // For a scheme without a default the empty optional differs from every port, so the port
        // is kept. 443 is dropped for https but kept for http.
        if (default_port(url.scheme) != *port)
          url.port = *port;
      }
    }
  } else if (url.scheme == "file") {
    url.host = "";
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A bare "?" gives an empty query, not an absent one, and is written back by serialize.
  if (raw_query)
    url.query = percent_encode(*raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);

  // As in "mailto:a@b": with no leading slash the path has no segments, so dots are not resolved
  // and only controls and non-ASCII bytes are encoded.
  if (!has_authority && !special && (rest.empty() || rest.front() != '/')) {
    url.opaque_path = true;
    url.path = percent_encode(rest, EncodeSet::C0Control);
  } else {
    url.path = parse_path(rest, special);
  }
  return url;
}

void WebUrl::append_query_pairs(const FormPairs& pairs) {
  auto encoded = form_urlencode_pairs(pairs);
  // An empty query is replaced, so that no "&" directly follows the "?".
  if (query && !query->empty())
    *query += "&" + encoded;
  else
    query = encoded;
}

// Fields are written as they stand: whoever sets one directly must supply text already encoded for
// that place.
std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty())
        out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port)
      out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query)
    out += "?" + *query;
  if (fragment)
    out += "#" + *fragment;
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) {
  // The result is a view into the caller's text, and is empty for text made up of slashes alone.
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return url;
}

std::string url_without_secrets(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) {
    std::string_view kept = url.substr(0, url.find_first_of("?#"));
    auto authority = kept.find("//");
    authority = authority == std::string_view::npos ? 0 : authority + 2;
    auto at = kept.substr(0, kept.find('/', authority)).rfind('@');
    if (at != std::string_view::npos && at >= authority)
      return std::string(kept.substr(0, authority)) + std::string(kept.substr(at + 1));
    return std::string(kept);
  }
  parsed->username.clear();
  parsed->password.clear();
  // Reset instead of emptied: an empty query or fragment would still leave its "?" or "#" in the
  // text.
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed->serialize();
}

} // namespace brindle
