#pragma once

#include "core/util/json.hpp"
#include "core/util/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Reading what a request carries: path parameters, JSON bodies and query strings. A value that
// cannot be read becomes a Rejection, which is answered as plain text; the handler's work never
// starts.
namespace brindle::daemon::api {

struct Rejection {
  unsigned status;
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A request input as read, or why it cannot be.
template <class T> using OrRejection = std::variant<T, Rejection>;

// Path parameters: `raw` as captured (percent-encoded). A value that is not UTF-8 once decoded is
// refused naming the parameter.
OrRejection<std::string> decode_text_param(std::string_view name, std::string_view raw);
// `:id`: a UUID in the simple, hyphenated, braced or URN form, hex digits of either case.
OrRejection<Uuid> decode_id_param(std::string_view raw);

// Whether a Content-Type value names JSON: application/json or application/<anything>+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);
// The refusals around a JSON body that come before it is decoded.
Rejection missing_json_content_type();
Rejection body_too_large();
Rejection body_unreadable(std::string_view reason);
inline constexpr std::size_t request_body_limit = 2 * 1024 * 1024;

// A body the JSON reader refused: 400 for its syntax, 422 for its shape.
Rejection json_body_fault(const json::Error& error);

// JSON bodies, of any type with a json_record: an object (keys exact, unknown keys skipped, a
// field given twice refused) or an array of the fields in order.
template <class T> OrRejection<T> decode_json_body(std::string_view body) {
  auto decoded = json::decode<T>(body);
  if (!decoded)
    return json_body_fault(decoded.error());
  return std::move(*decoded);
}

// A query type lists its keys with `query_fields(std::type_identity<T>)`, an array of
// query_field(name, &T::member): a text member takes the decoded value as it is, an optional
// number member a decimal unsigned 64-bit number.
template <class T> struct QueryField {
  std::string_view name;
  std::variant<std::string T::*, std::optional<std::uint64_t> T::*> member;
};
template <class T, class M>
constexpr QueryField<T> query_field(std::string_view name, M T::*member) {
  return {name, member};
}
template <class T>
concept QueryType = requires {
  query_fields(std::type_identity<T>{});
};

// The "&"-separated pairs of a query, each read as form data ("+" is a blank, %XX escapes).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// Sets one member from its decoded text; the fault's description when it does not fit.
std::optional<std::string> read_query_value(std::string& member, std::string value);
std::optional<std::string> read_query_value(std::optional<std::uint64_t>& member,
                                            std::string value);
Rejection query_fault(std::string_view description);

// Query strings: unknown keys are ignored, a key given twice is refused, an absent key leaves
// its member as the type makes it.
template <QueryType T> OrRejection<T> decode_query(std::string_view query) {
  constexpr auto fields = query_fields(std::type_identity<T>{});
  T out{};
  std::array<bool, fields.size()> seen{};
  for (auto& [key, value] : query_pairs(query)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name)
        continue;
      if (std::exchange(seen[i], true))
        return query_fault("duplicate field `" + key + "`");
      auto fault =
          std::visit([&](auto member) { return read_query_value(out.*member, std::move(value)); },
                     fields[i].member);
      if (fault)
        return query_fault(key + ": " + *fault);
    }
  }
  return out;
}

} // namespace brindle::daemon::api
