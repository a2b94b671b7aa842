#include "core/util/json_read.hpp"

#include "core/util/text.hpp"

#include <charconv>
#include <fmt/format.h>

namespace brindle::json {

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message_, at_.line, at_.column);
}

namespace {

constexpr int max_depth = 128;

// Parses while it keeps only what the shape asks for: a value is read into a Value, or only
// checked (`out` null). Either way the text is checked in full, with the same faults and positions.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Decoded<Value> run(const Shape* shape) {
    Value value;
    if (auto failure = whole_text([&] { return parse_value(&value, shape, 0); }))
      return std::move(*failure);
    return value;
  }

  // An array at the top: each item goes to `each` as soon as it is read and is dropped after;
  // once `each` returns false the rest is only checked. Any other value is returned whole.
  Decoded<std::optional<Value>> run_items(const Shape* item_shape, const ItemSink& each) {
    std::optional<Value> other;
    auto failure = whole_text([&] {
      if (peek() == '[')
        return parse_streamed_array(item_shape, each);
      other.emplace();
      return parse_value(&*other, &scalar_shape, 0);
    });
    if (failure)
      return std::move(*failure);
    return other;
  }

private:
  static constexpr Shape scalar_shape{Shape::Kind::Scalar, {}, nullptr};

  template <class Fn> std::optional<Error> whole_text(Fn parse_top) {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a value");
    if (!parse_top())
      return std::move(*error_);
    skip_whitespace();
    if (!at_end()) {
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
    keep = true;
    if (shape == nullptr)
      return nullptr;
    switch (shape->kind) {
    case Shape::Kind::Everything:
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
  char peek() const { return text_[pos_]; }

  // Consumes one byte; a character's continuation bytes do not move the column.
  void advance() {
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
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
    Position p = where_;
    if (!at_end() && peek() == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
    return p;
  }

  bool parse_value(Value* out, const Shape* shape, int depth) {
    Position begin = next_position();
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

  bool parse_number(Value* out) {
    Position begin = next_position();
    std::size_t start = pos_;
    bool negative = false, integral = true;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    // The digits a fraction or an exponent must have: one at least.
    auto parse_digits = [&] {
      if (!digit()) {
        if (at_end())
          return failed("EOF while parsing a value");
        advance();
        return failed("invalid number");
      }
      while (digit())
        advance();
      return true;
    };
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end())
      return failed("EOF while parsing a value");
    if (peek() == '0') {
      advance();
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
      if (!parse_digits())
        return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-'))
        advance();
      if (!parse_digits())
        return false;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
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
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{}) {
      return failed("invalid number");
    }
    if (out)
      *out = Value(d, begin, where_);
    return true;
  }

  static void append(std::string* out, char c) {
    if (out)
      *out += c;
  }

  bool parse_hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end())
        return failed("EOF while parsing a string");
      char c = peek();
      advance();
      int v = hex_digit_value(c);
      if (v < 0)
        return failed("invalid escape");
      out = out << 4 | static_cast<char32_t>(v);
    }
    return true;
  }

  // Appends the string's value to `out`, or only checks it when `out` is null.
  bool parse_string(std::string* out) {
    advance(); // opening quote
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
        std::size_t good = valid_utf8_prefix(chunk);
        if (good < chunk.size()) {
          // Point at the first byte of the bad sequence.
          for (std::size_t i = 0; i <= good; ++i)
            advance();
          return failed("invalid unicode code point");
        }
        if (out)
          out->append(chunk);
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
      // The escapes of one character, each beside the character it stands for.
      constexpr std::string_view escaped = "\"\\/bfnrt";
      constexpr std::string_view unescaped = "\"\\/\b\f\n\r\t";
      if (auto at = escaped.find(e); at != std::string_view::npos) {
        append(out, unescaped[at]);
        continue;
      }
      if (e != 'u')
        return failed("invalid escape");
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
    }
  }

  // What tells a list from an object in the frame they share.
  struct Brackets {
    char close;
    std::string_view eof;       // the fault when the text ends inside
    std::string_view separator; // the fault when neither a comma nor the close follows an element
  };
  static constexpr Brackets list_brackets{']', "EOF while parsing a list", "expected `,` or `]`"};
  static constexpr Brackets object_brackets{'}', "EOF while parsing an object",
                                            "expected `,` or `}`"};

  // The frame lists and objects share: the nesting limit, the brackets, the commas between
  // elements and the faults around them. `element(kept)` reads one item or member, appending it to
  // `kept` when it is kept; the container becomes `*out` when `out` is given.
  template <class Container, class Element>
  bool parse_container(Value* out, const Brackets& brackets, int depth, Element element) {
    Position begin = next_position();
    if (depth >= max_depth) {
      advance();
      return failed("recursion limit exceeded");
    }
    advance();
    Container kept;
    skip_whitespace();
    if (!at_end() && peek() == brackets.close)
      advance();
    else if (!parse_elements(brackets, [&] { return element(kept); }))
      return false;
    if (out)
      *out = Value(std::move(kept), begin, where_);
    return true;
  }

  // One element or more, up to and with the closing bracket.
  template <class Element> bool parse_elements(const Brackets& brackets, Element element) {
    while (true) {
      skip_whitespace();
      if (at_end())
        return failed(brackets.eof);
      if (peek() == brackets.close) {
        advance();
        return failed("trailing comma");
      }
      if (!element())
        return false;
      skip_whitespace();
      if (at_end())
        return failed(brackets.eof);
      char c = peek();
      advance();
      if (c == brackets.close)
        return true;
      if (c != ',')
        return failed(brackets.separator);
    }
  }

  bool parse_array(Value* out, const Shape* shape, int depth) {
    std::size_t index = 0;
    return parse_container<Value::Array>(out, list_brackets, depth, [&](Value::Array& items) {
      bool keep = false;
      const Shape* inner = item_shape(shape, index++, keep);
      if (!out || !keep)
        return parse_value(nullptr, nullptr, depth + 1);
      items.emplace_back();
      return parse_value(&items.back(), inner, depth + 1);
    });
  }

  // An array whose items are handed to `each` one by one instead of being kept.
  bool parse_streamed_array(const Shape* item_shape, const ItemSink& each) {
    bool wanted = true; // `each` still takes items
    std::size_t index = 0;
    return parse_container<Value::Array>(nullptr, list_brackets, 0, [&](Value::Array&) {
      Value item;
      if (!parse_value(wanted ? &item : nullptr, item_shape, 1))
        return false;
      if (wanted)
        wanted = each(std::move(item), index);
      ++index;
      return true;
    });
  }

  bool parse_object(Value* out, const Shape* shape, int depth) {
    std::string key;
    return parse_container<Value::Object>(out, object_brackets, depth, [&](Value::Object& members) {
      if (peek() != '"') {
        advance();
        return failed("key must be a string");
      }
      key.clear();
      if (!parse_string(out ? &key : nullptr))
        return false;
      Position key_end = where_;
      skip_whitespace();
      if (at_end())
        return failed(object_brackets.eof);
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
      if (!out || !keep)
        return parse_value(nullptr, nullptr, depth + 1);
      members.push_back({key, key_end, Value()});
      return parse_value(&members.back().value, inner, depth + 1);
    });
  }

  std::string_view text_;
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

Decoded<std::optional<Value>> parse_items(std::string_view text, const Shape& item_shape,
                                          const ItemSink& each) {
  return Parser(text).run_items(&item_shape, each);
}

} // namespace brindle::json
