/*
 * Checks JSON text strictly and turns it into values that remember where they stood, then into
 * plain OrderedJson or typed scalars. The parser descends recursively over one text: each step
 * consumes characters, and a fault is stored once while false travels back up through the callers.
 * A shape, when given, limits what is kept but not what is checked. Reading the parsed values is a
 * second pass through a Decoder, which adds the path of the faulty value to the message. The
 * strict entry point at the end chains both passes.
 */
#include "core/util/json.hpp"

#include "core/util/text.hpp"

#include <charconv>
#include <unordered_set>

namespace brindle {

// The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
// throw. The false argument leaves non-ASCII text unescaped, and a negative indent gives a single
// line.
std::string dump_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace json {

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message_, at_.line, at_.column);
}

// Words a found value for error messages. Scalars show their content, while containers are named
// by kind only, so a message does not grow with the size of the input.
std::string Value::describe() const {
  switch (kind()) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return fmt::format("boolean `{}`", as_bool());
  case Kind::Negative:
    return fmt::format("integer `{}`", as_negative());
  case Kind::Unsigned:
    return fmt::format("integer `{}`", as_unsigned());
  case Kind::Float:
    return fmt::format("floating point `{}`", as_float());
  case Kind::String:
    // Dumping the string as JSON adds the quotes and escapes, so a line break inside it appears as
    // \n and the message stays on one line.
    return "string " + dump_json(OrderedJson(as_string()));
  case Kind::Array:
    return "sequence";
  case Kind::Object:
    return "map";
  }
  return "value";
}

namespace {

// Bounds the recursion, and with it the stack used on nested input. The outermost container has
// depth 0, so 128 nested containers pass and the 129th is refused.
constexpr int max_depth = 128;

// Parses while it keeps only what the shape asks for: a value is read into a Value, or only
// checked (`out` null). Either way the text is checked in full, with the same faults and positions.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A null shape keeps the whole document. The value is returned only after whole_text() has also
  // checked what follows it.
  Decoded<Value> run(const Shape* shape) {
    Value value;
    if (auto failure = whole_text([&] { return parse_value(&value, shape, 0); }))
      return std::move(*failure);
    return value;
  }

  // An array at the top: each item goes to `each` as soon as it is read and is dropped after;
  // once `each` returns false the rest is only checked. Any other value is returned whole.
  Decoded<std::optional<Value>> run_items(const Shape* item_shape, const ItemSink& each) {
    // Stays empty when the top is an array, which tells the caller that the items went to the
    // sink.
    std::optional<Value> other;
    auto failure = whole_text([&] {
      if (peek() == '[') {
        Streamed streamed{item_shape, &each};
        return parse_array(nullptr, nullptr, 0, &streamed);
      }
      // The scalar shape drops the contents of an object, so the caller gets an empty one with its
      // kind and positions, which is enough to report a wrong type.
      other.emplace();
      return parse_value(&*other, &scalar_shape, 0);
    });
    if (failure)
      return std::move(*failure);
    return other;
  }

private:
  // Where a streamed array's items go.
  struct Streamed {
    const Shape* item_shape = nullptr;
    const ItemSink* each = nullptr;
  };

  // Keeps a scalar in full but drops what is inside a container, since inner_shape() clears `keep`
  // for everything below it.
  static constexpr Shape scalar_shape{Shape::Kind::Scalar, {}, nullptr};

  // Runs `parse_top` between the checks that hold for any document. The end test must come first
  // because the parse functions call peek() without testing for the end themselves.
  template <class Fn> std::optional<Error> whole_text(Fn parse_top) {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a value");
    if (!parse_top())
      return std::move(*error_);
    skip_whitespace();
    if (!at_end()) {
      // Consuming the character first moves where_ onto it, so the fault points at the stray
      // character and not at the one before.
      advance();
      return fail("trailing characters");
    }
    return std::nullopt;
  }

  // The shape of a value inside one read with `shape`, and whether it is kept at all (a null
  // shape keeps everything). `field` gives a record's shape for it, or null when the record does
  // not look at it.
  template <class Field>
  static const Shape* inner_shape(const Shape* shape, bool& keep, Field field) {
    // `keep` is a separate result because a null return has two meanings: with `keep` true
    // everything below is kept, with `keep` false the value is only checked.
    keep = true;
    if (shape == nullptr)
      return nullptr;
    switch (shape->kind) {
    case Shape::Kind::Everything:
      // The same shape is passed on, so the whole subtree is kept.
      return shape;
    case Shape::Kind::Items:
      return shape->items;
    case Shape::Kind::Record:
      if (const Shape* inner = field())
        return inner;
      break;
    case Shape::Kind::Scalar:
      break;
    }
    keep = false;
    return nullptr;
  }

  // Finds a member by exact key. A key the record does not list gives null from the lambda, which
  // inner_shape() turns into `keep` false.
  static const Shape* member_shape(const Shape* shape, std::string_view key, bool& keep) {
    return inner_shape(shape, keep, [&]() -> const Shape* {
      for (const auto& [name, field] : shape->fields)
        if (name == key)
          return field;
      return nullptr;
    });
  }

  // A record in its array form holds its values in field order; items beyond the fields are kept
  // for their count and place only.
  static const Shape* item_shape(const Shape* shape, std::size_t index, bool& keep) {
    return inner_shape(shape, keep, [&] {
      return index < shape->fields.size() ? shape->fields[index].second : &scalar_shape;
    });
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Requires that at_end() is false; there is no bounds check here.
  char peek() const { return text_[pos_]; }

  // Consumes one byte; a character's continuation bytes do not move the column.
  void advance() {
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    // Column 0 means that nothing of the new line has been consumed yet, so its first character
    // gets column 1.
    if (c == '\n') {
      ++where_.line;
      where_.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++where_.column;
    }
  }

  Error fail(std::string_view message) {
    return Error(Error::Category::Syntax, std::string(message), where_);
  }
  // Stores the fault at where_, the position of the last consumed character, and returns false for
  // the caller to pass up. This is why many callers advance() over the bad character before they
  // call it.
  bool failed(std::string_view message) {
    error_ = fail(message);
    return false;
  }

  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return;
      advance();
    }
  }

  // The position the next character will have once consumed.
  Position next_position() const {
    // Works like advance() but on a copy, so a value's begin can be noted before its first
    // character is consumed.
    Position p = where_;
    if (!at_end() && peek() == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
    return p;
  }

  // Dispatches on the first character. The caller must have skipped whitespace and made sure that
  // text is left. On success `out`, if given, holds the value with its begin and end positions.
  bool parse_value(Value* out, const Shape* shape, int depth) {
    Position begin = next_position();
    // Runs after the text has been consumed, so where_ is the end of the value. It returns true so
    // that it can be chained after a successful parse.
    auto keep = [&](auto value) {
      if (out)
        *out = Value(std::move(value), begin, where_);
      return true;
    };
    switch (peek()) {
    case '{':
      return parse_object(out, shape, depth);
    case '[':
      return parse_array(out, shape, depth);
    case '"': {
      std::string s;
      if (!parse_string(out ? &s : nullptr))
        return false;
      return keep(std::move(s));
    }
    case 't':
      return parse_literal("true") && keep(true);
    case 'f':
      return parse_literal("false") && keep(false);
    case 'n':
      return parse_literal("null") && keep(std::monostate{});
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
        return parse_number(out);
      advance();
      return failed("expected value");
    }
  }

  // Does not look at what follows the word. In `truex` the literal succeeds and the caller then
  // refuses the `x`, as a trailing character or a missing separator.
  bool parse_literal(std::string_view word) {
    for (char c : word) {
      if (at_end())
        return failed("EOF while parsing a value");
      if (peek() != c) {
        advance();
        return failed("expected ident");
      }
      advance();
    }
    return true;
  }

  // Checks the JSON grammar by hand and notes the extent of the number, then converts that slice
  // with from_chars. The check comes first because from_chars alone would accept forms JSON
  // forbids, such as leading zeros.
  bool parse_number(Value* out) {
    Position begin = next_position();
    std::size_t start = pos_;
    bool negative = false, integral = true;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end())
      return failed("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, while `01` fails at the `1`.
      if (digit()) {
        advance();
        return failed("invalid number");
      }
    } else if (digit()) {
      while (digit())
        advance();
    } else {
      advance();
      return failed("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      advance();
      // At least one digit must follow the point, so `1.` and `1.e5` are refused.
      if (!digit()) {
        if (at_end())
          return failed("EOF while parsing a value");
        advance();
        return failed("invalid number");
      }
      while (digit())
        advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-'))
        advance();
      if (!digit()) {
        if (at_end())
          return failed("EOF while parsing a value");
        advance();
        return failed("invalid number");
      }
      while (digit())
        advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // Without fraction or exponent the number stays an exact integer. On overflow nothing is
    // stored and control falls through to the double conversion: 18446744073709551616, one above
    // the unsigned 64-bit maximum, becomes a floating point value.
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          // `-0` is stored as unsigned zero, so the negative kind holds only values below zero and
          // an unsigned field can accept `-0`.
          if (out && v == 0)
            *out = Value(std::uint64_t{0}, begin, where_);
          else if (out)
            *out = Value(v, begin, where_);
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          if (out)
            *out = Value(v, begin, where_);
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, as most JSON readers do.
    }
    double d = 0;
    auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; tiny values are zero.
      std::size_t e = digits.find_first_of("eE");
      bool tiny = e != std::string_view::npos && digits.substr(e + 1).starts_with('-');
      if (e == std::string_view::npos || !tiny) {
        std::string_view mantissa = digits.substr(0, e);
        tiny = mantissa.find_first_of("123456789") > mantissa.find('.');
      }
      if (!tiny)
        return failed("number out of range");
      // from_chars leaves `d` unchanged on a range error, so the zero is set here with the sign of
      // the text: `-1e-400` gives -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{}) {
      return failed("invalid number");
    }
    if (out)
      *out = Value(d, begin, where_);
    return true;
  }

  // Lets the escape cases below run the same way when the string is only checked.
  static void append(std::string* out, char c) {
    if (out)
      *out += c;
  }

  // Reads four hex digits, high digit first, shifting four bits for each: `00e9` gives 0, 0, 0xE
  // and then 0xE9. Each character is consumed before it is judged, so a fault points at the bad
  // digit.
  bool parse_hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end())
        return failed("EOF while parsing a string");
      char c = peek();
      advance();
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0)
        return failed("invalid escape");
      out = out << 4 | static_cast<char32_t>(v);
    }
    return true;
  }

  // Appends the string's value to `out`, or only checks it when `out` is null.
  bool parse_string(std::string* out) {
    advance(); // opening quote
    // Each round takes a run of plain characters, then one special character: the closing quote,
    // an escape, or a raw control character, which is an error.
    while (true) {
      // Copy a run of plain characters at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20)
          break;
        ++run;
      }
      if (run > pos_) {
        std::string_view chunk = text_.substr(pos_, run - pos_);
        // The run ends only at an ASCII byte or the end of the text, so a valid multi-byte
        // character is never split between two chunks and each chunk can be checked alone.
        std::size_t good = valid_utf8_prefix(chunk);
        if (good < chunk.size()) {
          // Point at the first byte of the bad sequence.
          for (std::size_t i = 0; i <= good; ++i)
            advance();
          return failed("invalid unicode code point");
        }
        if (out)
          out->append(chunk);
        // Moves one byte at a time instead of setting pos_ to `run`, because advance() also keeps
        // the column right.
        while (pos_ < run)
          advance();
      }
      if (at_end())
        return failed("EOF while parsing a string");
      char c = peek();
      advance();
      if (c == '"')
        return true;
      if (c != '\\')
        return failed("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end())
        return failed("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
      case '"':
      case '\\':
      case '/':
        append(out, e);
        break;
      case 'b':
        append(out, '\b');
        break;
      case 'f':
        append(out, '\f');
        break;
      case 'n':
        append(out, '\n');
        break;
      case 'r':
        append(out, '\r');
        break;
      case 't':
        append(out, '\t');
        break;
      case 'u': {
        char32_t cp;
        if (!parse_hex4(cp))
          return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end() || peek() != '\\')
            return failed("lone leading surrogate in hex escape");
          advance();
          if (at_end() || peek() != 'u')
            return failed("lone leading surrogate in hex escape");
          advance();
          char32_t low;
          if (!parse_hex4(low))
            return false;
          if (low < 0xDC00 || low > 0xDFFF)
            return failed("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return failed("lone trailing surrogate in hex escape");
        }
        if (out)
          append_utf8(*out, cp);
        break;
      }
      default:
        return failed("invalid escape");
      }
    }
  }

  // Kept items go into the value; a streamed array hands each to its sink instead.
  bool parse_array(Value* out, const Shape* shape, int depth, const Streamed* streamed = nullptr) {
    Position begin = next_position();
    // Tested before the bracket is consumed and before any recursion; the fault points at the
    // opening bracket.
    if (depth >= max_depth) {
      advance();
      return failed("recursion limit exceeded");
    }
    advance();
    Value::Array items;
    bool wanted = true; // a streamed array's sink still takes items
    std::size_t count = 0;
    skip_whitespace();
    // The empty array is settled here, so a `]` at the head of the loop can only follow a comma.
    if (!at_end() && peek() == ']') {
      advance();
      if (out)
        *out = Value(std::move(items), begin, where_);
      return true;
    }
    while (true) {
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        return failed("trailing comma");
      }
      if (streamed) {
        Value item;
        // Once the sink has refused an item, null is passed and the remaining items are checked
        // without being built.
        if (!parse_value(wanted ? &item : nullptr, streamed->item_shape, depth + 1))
          return false;
        // The item is moved out with its index, and the sink's answer decides whether later items
        // are built.
        if (wanted)
          wanted = (*streamed->each)(std::move(item), count);
      } else {
        bool keep = false;
        const Shape* inner = item_shape(shape, count, keep);
        // The slot is added first so that the item is parsed in place. The pointer to it stays
        // valid because `items` does not grow during the nested call.
        if (out && keep)
          items.emplace_back();
        if (!parse_value(out && keep ? &items.back() : nullptr, inner, depth + 1))
          return false;
      }
      // Counts dropped items too, so the index matches the place in the text.
      ++count;
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']')
        break;
      if (c != ',')
        return failed("expected `,` or `]`");
    }
    if (out)
      *out = Value(std::move(items), begin, where_);
    return true;
  }

  // Keeps wanted members in text order, including repeated keys; refusing duplicates is left to
  // the code that reads the value.
  bool parse_object(Value* out, const Shape* shape, int depth) {
    Position begin = next_position();
    if (depth >= max_depth) {
      advance();
      return failed("recursion limit exceeded");
    }
    advance();
    Value::Object members;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      advance();
      if (out)
        *out = Value(std::move(members), begin, where_);
      return true;
    }
    std::string key;
    while (true) {
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        return failed("trailing comma");
      }
      if (peek() != '"') {
        advance();
        return failed("key must be a string");
      }
      key.clear();
      // When nothing is kept, the key is checked but not built, and so no shape is looked up by
      // key below.
      if (!parse_string(out ? &key : nullptr))
        return false;
      // Noted right after the closing quote, so that a duplicate field can be reported at its key
      // and not at its value.
      Position key_end = where_;
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return failed("expected `:`");
      }
      advance();
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing a value");
      bool keep = false;
      const Shape* inner = out ? member_shape(shape, key, keep) : nullptr;
      if (out && keep) {
        // The key is copied, since the buffer is cleared and reused for the next member.
        members.push_back({key, key_end, Value()});
        if (!parse_value(&members.back().value, inner, depth + 1))
          return false;
      } else if (!parse_value(nullptr, nullptr, depth + 1)) {
        return false;
      }
      skip_whitespace();
      if (at_end())
        return failed("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}')
        break;
      if (c != ',')
        return failed("expected `,` or `}`");
    }
    if (out)
      *out = Value(std::move(members), begin, where_);
    return true;
  }

  // Only a view: the caller's text must outlive the parser.
  std::string_view text_;
  // The byte offset of the next character. It moves together with where_ in advance(); changing
  // one alone would make the reported positions wrong.
  std::size_t pos_ = 0;
  Position where_;
  std::optional<Error> error_;
};

} // namespace

Decoded<Value> parse(std::string_view text) {
  return Parser(text).run(nullptr);
}

Decoded<Value> parse(std::string_view text, const Shape& shape) {
  return Parser(text).run(&shape);
}

// Gives an empty optional when the text was an array, whose items went to `each`, and the value
// itself otherwise.
Decoded<std::optional<Value>> parse_items(std::string_view text, const Shape& item_shape,
                                          const ItemSink& each) {
  return Parser(text).run_items(&item_shape, each);
}

// Builds the path from the scopes open at this moment, so it must be called before they close.
// Segments `tasks`, 2 and `name` give `tasks[2].name`; with no open scope the message stands
// alone.
bool Decoder::fail(Position at, std::string_view message, Error::Category category) {
  std::string path;
  for (const auto& segment : path_) {
    if (segment.is_index) {
      path += fmt::format("[{}]", segment.index);
    } else {
      if (!path.empty())
        path += '.';
      path += segment.key;
    }
  }
  error_.emplace(category, path.empty() ? std::string(message) : path + ": " + std::string(message),
                 at);
  return false;
}

namespace {
// Scalars are judged once read; containers where they open.
Position fault_position(const Value& v) {
  return v.is_array() || v.is_object() ? v.begin() : v.end();
}
} // namespace

bool Decoder::invalid_type(const Value& found, std::string_view expected) {
  return fail(fault_position(found),
              fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

bool Decoder::invalid_value(const Value& found, std::string_view expected) {
  return fail(fault_position(found),
              fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

namespace detail {

bool read_string(Decoder& d, const Value& v, std::string& out) {
  if (!v.is_string())
    return d.invalid_type(v, "a string");
  out = v.as_string();
  return true;
}

bool read_bool(Decoder& d, const Value& v, bool& out) {
  if (v.kind() != Value::Kind::Bool)
    return d.invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

// Accepts integers as well. Those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
bool read_double(Decoder& d, const Value& v, double& out) {
  switch (v.kind()) {
  case Value::Kind::Float:
    out = v.as_float();
    return true;
  case Value::Kind::Negative:
    out = static_cast<double>(v.as_negative());
    return true;
  case Value::Kind::Unsigned:
    out = static_cast<double>(v.as_unsigned());
    return true;
  default:
    return d.invalid_type(v, "f64");
  }
}

bool read_uuid(Decoder& d, const Value& v, Uuid& out) {
  return read_string_as(d, v, out, "a UUID", [](const std::string& s) { return Uuid::parse(s); });
}

bool read_timestamp(Decoder& d, const Value& v, Timestamp& out) {
  return read_string_as(d, v, out, "an RFC 3339 date and time",
                        [](const std::string& s) { return parse_rfc3339(s); });
}

// Words the list of accepted names by its length: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty())
    return "no variants";
  if (names.size() == 1)
    return fmt::format("`{}`", names[0]);
  if (names.size() == 2)
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

} // namespace detail

namespace {

// Copies a parsed value into OrderedJson recursively and stops at the first fault, which it leaves
// in the Decoder.
bool to_plain(Decoder& d, const Value& v, OrderedJson& out) {
  switch (v.kind()) {
  case Value::Kind::Null:
    out = nullptr;
    return true;
  case Value::Kind::Bool:
    out = v.as_bool();
    return true;
  case Value::Kind::Negative:
    out = v.as_negative();
    return true;
  case Value::Kind::Unsigned:
    out = v.as_unsigned();
    return true;
  case Value::Kind::Float:
    out = v.as_float();
    return true;
  case Value::Kind::String:
    out = v.as_string();
    return true;
  case Value::Kind::Array: {
    out = OrderedJson::array();
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto scope = d.index(i);
      OrderedJson element;
      if (!to_plain(d, items[i], element))
        return false;
      out.push_back(std::move(element));
    }
    return true;
  }
  case Value::Kind::Object: {
    out = OrderedJson::object();
    // Holds views of the keys, which stay valid because `v` is not changed during the loop.
    std::unordered_set<std::string_view> seen;
    for (const auto& m : v.members()) {
      // Tested before the scope for this key opens, so the path names the enclosing object and the
      // message names the key.
      if (!seen.insert(m.key).second)
        return d.fail(m.key_end, fmt::format("duplicate field `{}`", m.key));
      auto scope = d.field(m.key);
      OrderedJson element;
      if (!to_plain(d, m.value, element))
        return false;
      out[m.key] = std::move(element);
    }
    return true;
  }
  }
  return false;
}

} // namespace

} // namespace json

// Parses everything first, so a syntax fault anywhere is reported before a duplicate key. Either
// fault becomes a CoreError.
Result<OrderedJson> parse_json_strict(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return parsed.error().to_core_error();
  json::Decoder d;
  OrderedJson out;
  if (!json::to_plain(d, *parsed, out))
    return d.take_error()->to_core_error();
  return out;
}

} // namespace brindle
