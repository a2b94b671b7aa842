#pragma once

// JSON for the service: a strict reader that remembers where every value stood, a small
// declarative decoder on top of it, and writers that never throw.
//
// Reading. Every JSON the service reads (its own files, `git lfs` output, Gitea answers, token
// files, request bodies) follows the same rules: keys match exactly, unknown keys are skipped,
// a known key given twice or a required key missing fails the read with a message naming the key,
// a value of the wrong kind fails with what was found and what was expected, and every message
// ends with " at line L column C" where the reader stood. A record may also be given as a JSON
// array of its values in field order ("the array form").
//
// Describe a record once, beside its type (found by argument-dependent lookup):
//
//     struct RawOwner { std::string name; };
//     struct RawLock {
//       std::string id, path;
//       RawOwner owner;
//       std::optional<std::string> locked_at;
//     };
//     constexpr auto json_record(json::For<RawOwner>) {
//       return json::record("RawOwner", json::required("name", &RawOwner::name));
//     }
//     constexpr auto json_record(json::For<RawLock>) {
//       return json::record("RawLock", json::required("id", &RawLock::id),
//                           json::required("path", &RawLock::path),
//                           json::required("owner", &RawLock::owner),
//                           json::defaulted("locked_at", &RawLock::locked_at));
//     }
//
// then read it, or a list of it, straight from text:
//
//     Result<std::vector<RawLock>> locks = json::read<std::vector<RawLock>>(output);
//     // fails e.g. with "[0].owner: missing field `name` at line 1 column 42"
//
// Field kinds: `required` (absent: "missing field `k`"), `optional` (may be absent from an object;
// the array form must still hold it), `defaulted` (may be absent from both; the member keeps the
// value the type's default constructor gave it). A std::optional member reads null as empty;
// any other member refuses null. Missing fields are reported after the whole object was read, in
// field order; every other fault in document order. The message names the path of the faulty
// value first ("tasks[2].files[0]: ...") unless it is the top-level value.
//
// Values that can be read: std::string, bool, every integer type (range-checked, "u64" etc.),
// double, std::optional, std::vector, std::set, std::map / std::unordered_map with text keys (a
// key given twice: the later wins), Uuid (any accepted text form), Timestamp (RFC 3339, any
// offset), json::Value (kept as parsed), records (json_record), enums written as their variant
// names (json_variants), and any type with an ADL function
//     bool read_json(json::Decoder&, const json::Value&, T&);
// which reports faults through the Decoder and returns false.
//
// Writing. json::encode turns the same types into nlohmann's ordered_json, records with every key
// in field order and an empty std::optional as null; a custom type provides
//     OrderedJson write_json(const T&);
// json::write and dump_json produce the text and never throw: invalid UTF-8 becomes U+FFFD.
//
// Request bodies need to tell "not JSON" (syntax) from "JSON of the wrong shape" (data): use
// json::decode, whose json::Error carries that category. Everyone else uses json::read, whose
// failure is a CoreError of kind Json carrying the same text.

#include "core/result.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brindle {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Writes JSON without ever throwing on invalid UTF-8: bad bytes become U+FFFD. Non-ASCII text is
// written as UTF-8. indent < 0: compact; otherwise that many spaces per level.
std::string dump_json(const OrderedJson& value, int indent = -1);
std::string dump_json(const Json& value, int indent = -1);

// Parses JSON with no schema into a plain DOM, strictly: a key given twice in any object fails
// with "duplicate field `{key}`" and the position, as a Json error.
Result<OrderedJson> parse_json_strict(std::string_view text);

namespace json {

// Line from 1; column = characters of that line consumed so far, so the column of the last
// character read (0 when nothing of the line was read yet).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
public:
  enum class Category {
    Syntax, // not well-formed JSON, ends early, or an array form with too many values
    Data,   // well-formed JSON that does not fit the type
  };

  Error(Category category, std::string message, Position at)
      : category_(category), message_(std::move(message)), at_(at) {}

  Category category() const { return category_; }
  // The description alone, e.g. "missing field `id`".
  const std::string& message() const { return message_; }
  Position position() const { return at_; }
  // The description and where: "missing field `id` at line 3 column 1".
  std::string text() const;
  CoreError to_core_error() const { return CoreError::json(text()); }

private:
  Category category_;
  std::string message_;
  Position at_;
};

// A value or a json::Error.
template <class T> class [[nodiscard]] Decoded {
public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Decoded(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

  // The same outcome with the failure as a CoreError of kind Json.
  Result<T> to_result() && {
    if (ok())
      return std::get<0>(std::move(v_));
    return error().to_core_error();
  }

private:
  std::variant<T, Error> v_;
};

// One parsed JSON value with its place in the text.
class Value {
public:
  enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>; // in document order, duplicates kept

  Value() = default;
  template <class V>
  Value(V value, Position begin, Position end)
      : data_(std::move(value)), begin_(begin), end_(end) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    return kind() == Kind::Negative || kind() == Kind::Unsigned || kind() == Kind::Float;
  }

  bool as_bool() const { return std::get<bool>(data_); }
  // Integers below zero are Negative, integers from zero up Unsigned; numbers with a fraction or
  // exponent, and integers beyond 64 bits, are Float.
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }

  // Where the value's first and last characters stand.
  Position begin() const { return begin_; }
  Position end() const { return end_; }
  // What a message says was found: "integer `5`", "string \"x\"", "null", "map", ...
  std::string describe() const;

private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
  Position begin_, end_;
};

struct Value::Member {
  std::string key;
  Position key_end;
  Value value;
};

// Reads one JSON text: white space around the value is allowed, anything else is not. Nesting is
// limited to 128 levels.
Decoded<Value> parse(std::string_view text);

// Which parts of a text a reader looks at. The whole text is always checked, with the same faults
// at the same places, but only these parts are kept, so that reading a large answer holds little
// more than what is taken from it.
struct Shape {
  enum class Kind {
    Everything, // kept whole
    Scalar,     // a container here is kept empty: only its kind and place are of interest
    Record,     // an object keeps the members named in `fields`; an array is the array form
    Items,      // every item of an array, and every member of an object, has the shape `items`
  };
  Kind kind = Kind::Everything;
  std::vector<std::pair<std::string_view, const Shape*>> fields; // Record, in field order
  const Shape* items = nullptr;                                  // Items
};

// parse, keeping only what `shape` asks for.
Decoded<Value> parse(std::string_view text, const Shape& shape);

// Takes one item of an array and its index; false when it wants no more of them.
using ItemSink = std::function<bool(Value&&, std::size_t)>;
// A text that holds an array: each item, kept as `item_shape` asks, goes to `each` as soon as it
// has been read and is dropped after, so the whole array is never held. Yields nothing then; a
// text that holds any other value yields that value.
Decoded<std::optional<Value>> parse_items(std::string_view text, const Shape& item_shape,
                                          const ItemSink& each);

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

// Tag type for the ADL hooks json_record and json_variants.
template <class T> struct For {};

enum class Presence { Required, Optional, Defaulted };

template <class Owner, class M> struct Field {
  std::string_view key;
  M Owner::*member;
  Presence presence;
};

template <class Owner, class M>
constexpr Field<Owner, M> required(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Required};
}
template <class Owner, class M>
constexpr Field<Owner, M> optional(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Optional};
}
template <class Owner, class M>
constexpr Field<Owner, M> defaulted(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Defaulted};
}

template <class... Fs> struct RecordDesc {
  std::string_view name; // messages say "struct {name}"
  std::tuple<Fs...> fields;
};
template <class... Fs> constexpr RecordDesc<Fs...> record(std::string_view name, Fs... fields) {
  return {name, {fields...}};
}

template <class E> struct VariantsDesc {
  std::string_view name;
  std::vector<std::pair<std::string_view, E>> variants;
};
template <class E>
VariantsDesc<E> variants(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, E>> list) {
  return {name, list};
}

namespace detail {

template <class T>
concept HasRecord = requires {
  json_record(For<T>{});
};
template <class T>
concept HasVariants = requires {
  json_variants(For<T>{});
};
template <class T>
concept HasReadHook = requires(Decoder& d, const Value& v, T& out) {
  { read_json(d, v, out) } -> std::same_as<bool>;
};
template <class T>
concept HasWriteHook = requires(const T& v) {
  { write_json(v) } -> std::convertible_to<OrderedJson>;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsSet : std::false_type {};
template <class T, class C, class A> struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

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
    for (const auto& [name, v] : json_variants(For<T>{}).variants)
      if (v == value)
        return std::string(name);
    return nullptr;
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

// The variant name of an enum that has json_variants.
template <class E> std::string_view variant_name(E value) {
  for (const auto& [name, v] : json_variants(For<E>{}).variants)
    if (v == value)
      return name;
  return {};
}

// Any readable type as JSON: records as objects with every key in field order.
template <class T> OrderedJson encode(const T& value) {
  return detail::encode_value(value);
}
// encode, then dump_json.
template <class T> std::string write(const T& value, int indent = -1) {
  return dump_json(encode(value), indent);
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
