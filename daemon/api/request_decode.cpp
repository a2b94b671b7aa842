/*
 * Turns the raw text of a request into typed values, or into a Rejection holding the status and
 * sentence to answer with. Path parameters are percent-decoded and checked as UTF-8 before they
 * are used, and an id then goes on to the UUID reader. For a query, query_pairs produces decoded
 * pairs; decode_query in the header matches their keys and picks a read_query_value overload by
 * the member's type. The functions share no state.
 */
#include "daemon/api/request_decode.hpp"

#include "core/http/form_encoding.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <fmt/format.h>

namespace brindle::daemon::api {

namespace {

constexpr std::string_view syntax_lead = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape_lead =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view query_lead = "Failed to deserialize query string: ";

// Rust-style reading of an unsigned 64-bit decimal: an optional "+", then digits only.
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  // Has to come first: front() on an empty view is undefined.
  if (text.empty())
    return std::string("cannot parse integer from empty string");
  auto digits = text.front() == '+' ? text.substr(1) : text;
  // A lone "+" leaves no digits, and all_of is true of an empty range, so emptiness is tested
  // separately. Checking each character up front matters because from_chars stops at the first
  // non-digit and still succeeds: "12x" would otherwise read as 12.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string("invalid digit found in string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With nothing but digits left, overflow is the one failure possible, so `end` needs no look.
  // 18446744073709551615 is read; one more is refused here.
  if (ec == std::errc::result_out_of_range)
    return std::string("number too large to fit in target type");
  return value;
}

// The description of why `text` is not a UUID (the reader itself only says that it is not).
std::string describe_uuid_fault(std::string_view text) {
  // Stays a view into `text` even when the wrapping is cut off, because the offset below is the
  // distance between the two pointers. The URN form is 9 + 36 = 45 characters, the braced one 36 +
  // 2 = 38.
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:")
    body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    body = body.substr(1, 36);
  if (body.size() != 32 && body.size() != 36)
    return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}",
                       text.size());
  // Makes the reported position count from 1 in the text as sent, not in the unwrapped body. In a
  // braced id the offset is 1, so a bad first digit (i = 0) is reported at 1 + 0 + 1 = 2.
  auto offset = static_cast<std::size_t>(body.data() - text.data());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    bool hyphen_place = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place ? c != '-' : hex_digit_value(c) < 0) {
      // A byte from 0x80 up is just a piece of a UTF-8 character; copied alone it would make the
      // message invalid UTF-8.
      auto shown = static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("?");
      return fmt::format("invalid character: expected {}, found `{}` at {}",
                         hyphen_place ? "`-`" : "[0-9a-fA-F]", shown, offset + i + 1);
    }
  }
  return "failed to parse a UUID";
}

} // namespace

OrRejection<std::string> decode_text_param(std::string_view name, std::string_view raw) {
  auto decoded = percent_decode(raw, false);
  // Checked after decoding, since escapes can hide the bad bytes: "%FF" is plain ASCII as received
  // but decodes to a byte that UTF-8 never uses.
  if (!is_valid_utf8(decoded))
    return Rejection{400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)};
  return decoded;
}

OrRejection<Uuid> decode_id_param(std::string_view raw) {
  auto text = decode_text_param("id", raw);
  if (auto* rejection = std::get_if<Rejection>(&text))
    return *rejection;
  const auto& id = std::get<std::string>(text);
  // The fault is worked out only after the reader has refused the id, so describe_uuid_fault never
  // decides what is accepted.
  if (auto uuid = Uuid::parse(id))
    return *uuid;
  return Rejection{400, "Invalid URL: UUID parsing failed: " + describe_uuid_fault(id)};
}

bool is_json_content_type(std::string_view value) {
  using boost::beast::iequals;
  // Without a ";" find gives npos and substr takes the whole value. "application/json;
  // charset=utf-8" leaves "application/json".
  auto essence = trim_blanks(value.substr(0, value.find(';')));
  constexpr std::string_view type = "application/";
  // "<=" also refuses a bare "application/", so the subtype below has at least one character.
  if (essence.size() <= type.size() || !iequals(essence.substr(0, type.size()), type))
    return false;
  auto subtype = essence.substr(type.size());
  if (subtype.find_first_of("/ \t") != std::string_view::npos)
    return false;
  constexpr std::string_view suffix = "+json";
  // The size test keeps the subtraction from wrapping on short subtypes and asks for something
  // before the suffix: "problem+json" passes, "+json" alone does not.
  return iequals(subtype, "json") ||
         (subtype.size() > suffix.size() &&
          iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

Rejection missing_json_content_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}
Rejection body_too_large() {
  return {413, "Failed to buffer the request body: length limit exceeded"};
}
Rejection body_unreadable(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

Rejection json_body_fault(const json::Error& error) {
  const bool syntax = error.category() == json::Error::Category::Syntax;
  return {syntax ? 400u : 422u, std::string(syntax ? syntax_lead : shape_lead) + error.text()};
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Names are decoded like values, so "%71=a" sets the key "q". Repeated keys are kept as separate
  // pairs, which is how decode_query can notice and refuse them.
  for (const auto& pair : split_form_pairs(query))
    pairs.emplace_back(form_urldecode(pair.name), form_urldecode(pair.value));
  return pairs;
}

std::optional<std::string> read_query_value(std::string& member, std::string value) {
  member = std::move(value);
  return std::nullopt;
}

std::optional<std::string> read_query_value(std::optional<std::uint64_t>& member,
                                            std::string value) {
  // A key given with no value, as in "limit=", is a fault and not the same as an absent key. The
  // member is written only once the number has been read.
  auto number = parse_u64(value);
  if (auto* fault = std::get_if<std::string>(&number))
    return std::move(*fault);
  member = std::get<std::uint64_t>(number);
  return std::nullopt;
}

Rejection query_fault(std::string_view description) {
  return {400, std::string(query_lead) + std::string(description)};
}

} // namespace brindle::daemon::api
