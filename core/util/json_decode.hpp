#pragma once

// Reading typed values from JSON. Every JSON the service reads (its own files, `git lfs` output,
// Gitea answers, token files, request bodies) follows the same rules: keys match exactly, unknown
// keys are skipped, a known key given twice or a required key missing fails the read with a
// message naming the key, a value of the wrong kind fails with what was found and what was
// expected, and every message ends with " at line L column C" where the reader stood.
//
// Read a record described in json_record.hpp, or a list of it, straight from text:
//
//     Result<std::vector<RawLock>> locks = json::read<std::vector<RawLock>>(output);
//     // fails e.g. with "[0].owner: missing field `name` at line 1 column 42"
//
// A std::optional member reads null as empty; any other member refuses null. Missing fields are
// reported after the whole object was read, in field order; every other fault in document order.
// The message names the path of the faulty value first ("tasks[2].files[0]: ...") unless it is
// the top-level value.
//
// Values that can be read: std::string, bool, every integer type (range-checked, "u64" etc.),
// double, std::optional, std::vector, std::set, std::map / std::unordered_map with text keys (a
// key given twice: the later wins), Uuid (any accepted text form), Timestamp (RFC 3339, any
// offset), json::Value (kept as parsed), records (json_record), enums written as their variant
// names (json_variants), and any type with an ADL function
//     bool read_json(json::Decoder&, const json::Value&, T&);
// which reports faults through the Decoder and returns false.
//
// Request bodies need to tell "not JSON" (syntax) from "JSON of the wrong shape" (data): use
// json::decode, whose json::Error carries that category. Everyone else uses json::read, whose
// failure is a CoreError of kind Json carrying the same text.

#include "core/result.hpp"
#include "core/util/json_read.hpp"
#include "core/util/json_record.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindle {

namespace json {

// Reading state: the path to the value being read and the first fault.
class Decoder {
public:
  // Records a fault of the value being read and returns false, for `return d.fail(...)`.
  bool fail(Position at, std::string_view message,
            Error::Category category = Error::Category::Data);
  // "invalid type: {found}, expected {expected}"
  bool invalid_type(const Value& found, std::string_view expected);
  // "invalid value: {found}, expected {expected}"
  bool invalid_value(const Value& found, std::string_view expected);

  // Scopes for the path named in messages.
  class Scope {
  public:
    explicit Scope(Decoder& d) : d_(d) {}
    ~Scope() { d_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Decoder& d_;
  };
  [[nodiscard]] Scope field(std::string_view key) {
    path_.push_back({key, 0, false});
    return Scope(*this);
  }
  [[nodiscard]] Scope index(std::size_t i) {
    path_.push_back({{}, i, true});
    return Scope(*this);
  }

  std::optional<Error> take_error() { return std::move(error_); }

private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> path_;
  std::optional<Error> error_;
};

namespace detail {

template <class T>
concept HasReadHook = requires(Decoder& d, const Value& v, T& out) {
  { read_json(d, v, out) } -> std::same_as<bool>;
};

template <class T> constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
  case 1:
    return s ? "i8" : "u8";
  case 2:
    return s ? "i16" : "u16";
  case 4:
    return s ? "i32" : "u32";
  default:
    return s ? "i64" : "u64";
  }
}

bool read_string(Decoder& d, const Value& v, std::string& out);
bool read_bool(Decoder& d, const Value& v, bool& out);
bool read_double(Decoder& d, const Value& v, double& out);
bool read_uuid(Decoder& d, const Value& v, Uuid& out);
bool read_timestamp(Decoder& d, const Value& v, Timestamp& out);
std::string one_of(const std::vector<std::string_view>& names);

template <class T> bool read_value(Decoder& d, const Value& v, T& out);

template <class T> bool read_integer(Decoder& d, const Value& v, T& out) {
  constexpr std::string_view name = integer_name<T>();
  switch (v.kind()) {
  case Value::Kind::Unsigned:
    if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return d.invalid_value(v, name);
    out = static_cast<T>(v.as_unsigned());
    return true;
  case Value::Kind::Negative:
    if constexpr (std::is_signed_v<T>) {
      if (v.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.as_negative());
        return true;
      }
    }
    return d.invalid_value(v, name);
  default:
    return d.invalid_type(v, name);
  }
}

template <class T> bool read_sequence(Decoder& d, const Value& v, T& out) {
  if (!v.is_array())
    return d.invalid_type(v, "a sequence");
  out.clear();
  const auto& items = v.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto scope = d.index(i);
    typename T::value_type element{};
    if (!read_value(d, items[i], element))
      return false;
    if constexpr (IsSet<T>::value)
      out.insert(std::move(element));
    else
      out.push_back(std::move(element));
  }
  return true;
}

template <class T> bool read_map(Decoder& d, const Value& v, T& out) {
  if (!v.is_object())
    return d.invalid_type(v, "a map");
  out.clear();
  for (const auto& m : v.members()) {
    auto scope = d.field(m.key);
    typename T::mapped_type element{};
    if (!read_value(d, m.value, element))
      return false;
    out.insert_or_assign(m.key, std::move(element));
  }
  return true;
}

template <class T, class F> bool read_field(Decoder& d, const Value& v, T& out, const F& field) {
  auto scope = d.field(field.key);
  return read_value(d, v, out.*(field.member));
}

template <class T, class... Fs>
bool read_record(Decoder& d, const Value& v, T& out, const RecordDesc<Fs...>& desc) {
  constexpr std::size_t n = sizeof...(Fs);
  auto each = [&](auto&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(desc.fields)), ...);
    }
    (std::make_index_sequence<n>{});
  };

  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& member : v.members()) {
      bool ok = true;
      bool matched = false;
      each([&](auto i, const auto& field) {
        if (matched || member.key != field.key)
          return;
        matched = true;
        if (seen[i]) {
          ok = d.fail(member.key_end, fmt::format("duplicate field `{}`", field.key));
          return;
        }
        seen[i] = true;
        ok = read_field(d, member.value, out, field);
      });
      if (!ok)
        return false;
    }
    bool ok = true;
    each([&](auto i, const auto& field) {
      if (ok && !seen[i] && field.presence == Presence::Required)
        ok = d.fail(v.end(), fmt::format("missing field `{}`", field.key));
    });
    return ok;
  }

  if (v.is_array()) {
    const auto& items = v.items();
    std::size_t needed = 0;
    each([&](auto i, const auto& field) {
      if (field.presence != Presence::Defaulted)
        needed = i + 1;
    });
    auto expected = fmt::format("struct {} with {} element{}", desc.name, n, n == 1 ? "" : "s");
    if (items.size() < needed)
      return d.fail(v.end(), fmt::format("invalid length {}, expected {}", items.size(), expected));
    if (items.size() > n)
      return d.fail(items[n].begin(),
                    fmt::format("invalid length {}, expected {}", items.size(), expected),
                    Error::Category::Syntax);
    bool ok = true;
    each([&](auto i, const auto& field) {
      if (ok && i < items.size())
        ok = read_field(d, items[i], out, field);
    });
    return ok;
  }

  return d.invalid_type(v, fmt::format("struct {}", desc.name));
}

template <class E> bool read_enum(Decoder& d, const Value& v, E& out) {
  const auto desc = json_variants(For<E>{});
  if (!v.is_string())
    return d.invalid_type(v, fmt::format("enum {}", desc.name));
  std::vector<std::string_view> names;
  for (const auto& [name, value] : desc.variants) {
    if (name == v.as_string()) {
      out = value;
      return true;
    }
    names.push_back(name);
  }
  return d.fail(v.end(),
                fmt::format("unknown variant `{}`, expected {}", v.as_string(), one_of(names)));
}

template <class T> bool read_value(Decoder& d, const Value& v, T& out) {
  if constexpr (HasReadHook<T>) {
    return read_json(d, v, out);
  } else if constexpr (HasRecord<T>) {
    return read_record(d, v, out, json_record(For<T>{}));
  } else if constexpr (HasVariants<T>) {
    return read_enum(d, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(d, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(d, v, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(d, v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(d, v, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(d, v, out);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return read_timestamp(d, v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_value(d, v, inner))
      return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    return read_sequence(d, v, out);
  } else if constexpr (IsMap<T>::value) {
    return read_map(d, v, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T> Shape make_shape();

} // namespace detail

// What reading a T looks at: the fields of records, the items of lists and maps; nothing of
// members a record does not name.
template <class T> const Shape& shape_of() {
  static const Shape shape = detail::make_shape<T>();
  return shape;
}

namespace detail {

template <class T> Shape make_shape() {
  if constexpr (HasReadHook<T> || std::is_same_v<T, Value>) {
    return {Shape::Kind::Everything, {}, nullptr};
  } else if constexpr (HasRecord<T>) {
    Shape shape{Shape::Kind::Record, {}, nullptr};
    std::apply(
        [&](const auto&... field) {
          (shape.fields.emplace_back(
               field.key,
               &shape_of<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>()),
           ...);
        },
        json_record(For<T>{}).fields);
    return shape;
  } else if constexpr (IsOptional<T>::value) {
    return shape_of<typename T::value_type>();
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    return {Shape::Kind::Items, {}, &shape_of<typename T::value_type>()};
  } else if constexpr (IsMap<T>::value) {
    return {Shape::Kind::Items, {}, &shape_of<typename T::mapped_type>()};
  } else {
    return {Shape::Kind::Scalar, {}, nullptr};
  }
}

// A list read item by item as the text is parsed (see parse_items). A fault in an item is
// reported only once the rest of the text has been checked, so that a syntax fault anywhere still
// comes first, as when the whole text is parsed before it is read.
template <class T> Decoded<T> decode_list(std::string_view text) {
  T out{};
  Decoder d;
  std::optional<Error> fault;
  auto each = [&](Value&& item, std::size_t index) {
    auto scope = d.index(index);
    typename T::value_type element{};
    if (!read_value(d, item, element)) {
      fault = d.take_error();
      return false;
    }
    out.push_back(std::move(element));
    return true;
  };
  auto parsed = parse_items(text, shape_of<typename T::value_type>(), each);
  if (!parsed)
    return parsed.error();
  if (fault)
    return std::move(*fault);
  if (*parsed) {
    // Not an array: read it as such, for the fault it makes.
    if (!read_value(d, **parsed, out))
      return *d.take_error();
  }
  return out;
}

} // namespace detail

// Reads an already parsed value as T.
template <class T> Decoded<T> decode_value(const Value& value) {
  Decoder d;
  T out{};
  if (!detail::read_value(d, value, out))
    return *d.take_error();
  return out;
}

// Parses `text` and reads it as T; a fault of either step is a json::Error. Only what T looks at
// is kept while parsing (shape_of), and a list at the top is read item by item.
template <class T> Decoded<T> decode(std::string_view text) {
  if constexpr (detail::IsVector<T>::value && !detail::HasReadHook<T>) {
    return detail::decode_list<T>(text);
  } else {
    auto parsed = parse(text, shape_of<T>());
    if (!parsed)
      return parsed.error();
    return decode_value<T>(*parsed);
  }
}

// The same, with failures as a CoreError of kind Json.
template <class T> Result<T> read_value(const Value& value) {
  return decode_value<T>(value).to_result();
}
template <class T> Result<T> read(std::string_view text) {
  return decode<T>(text).to_result();
}

// Reads a JSON string and converts it with `convert` (text -> std::optional<T>); text it refuses
// fails with "invalid value: string \"...\", expected {expected}".
template <class T, class F>
bool read_string_as(Decoder& d, const Value& v, T& out, std::string_view expected, F&& convert) {
  if (!v.is_string())
    return d.invalid_type(v, expected);
  std::optional<T> converted = convert(v.as_string());
  if (!converted)
    return d.invalid_value(v, expected);
  out = std::move(*converted);
  return true;
}

} // namespace json
} // namespace brindle
