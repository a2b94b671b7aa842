#pragma once

// The JSON reader: strict (no comments, no trailing commas, no leading zeros, nothing beyond the
// standard), and it remembers where every value stood, so that whoever reads the values can say
// where a fault is. A fault of the text itself is a Syntax error at the character where the reader
// stopped: "EOF while parsing a list", "trailing comma", "expected `:`", ... Records are read from
// its values by json_decode.hpp.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindle::json {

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

} // namespace brindle::json
