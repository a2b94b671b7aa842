#pragma once

// Writing JSON: json::encode turns the types json_decode.hpp reads into nlohmann's ordered_json,
// records (json_record.hpp) with every key in field order and an empty std::optional as null; a
// custom type provides
//     OrderedJson write_json(const T&);
// json::write and dump_json produce the text and never throw: invalid UTF-8 becomes U+FFFD.

#include "core/util/json_record.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>

namespace brindle {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Writes JSON without ever throwing on invalid UTF-8: bad bytes become U+FFFD. Non-ASCII text is
// written as UTF-8. indent < 0: compact; otherwise that many spaces per level.
std::string dump_json(const OrderedJson& value, int indent = -1);
std::string dump_json(const Json& value, int indent = -1);

namespace json {
namespace detail {

template <class T>
concept HasWriteHook = requires(const T& v) {
  { write_json(v) } -> std::convertible_to<OrderedJson>;
};

template <class T> OrderedJson encode_value(const T& value);

template <class T, class... Fs>
OrderedJson encode_record(const T& value, const RecordDesc<Fs...>& desc) {
  OrderedJson out = OrderedJson::object();
  std::apply(
      [&](const auto&... field) {
        ((out[std::string(field.key)] = encode_value(value.*(field.member))), ...);
      },
      desc.fields);
  return out;
}

template <class T> OrderedJson encode_value(const T& value) {
  if constexpr (HasWriteHook<T>) {
    return write_json(value);
  } else if constexpr (HasRecord<T>) {
    return encode_record(value, json_record(For<T>{}));
  } else if constexpr (HasVariants<T>) {
    std::string_view name = variant_name(value);
    return name.empty() ? OrderedJson(nullptr) : OrderedJson(std::string(name));
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return value.to_string();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return format_rfc3339(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? encode_value(*value) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : value)
      out.push_back(encode_value(element));
    return out;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, element] : value)
      out[key] = encode_value(element);
    return out;
  } else {
    return OrderedJson(value);
  }
}

} // namespace detail

// Any readable type as JSON: records as objects with every key in field order.
template <class T> OrderedJson encode(const T& value) {
  return detail::encode_value(value);
}
// encode, then dump_json.
template <class T> std::string write(const T& value, int indent = -1) {
  return dump_json(encode(value), indent);
}

} // namespace json
} // namespace brindle
