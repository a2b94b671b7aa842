#include "core/util/json.hpp"

#include "core/util/text.hpp"

#include <charconv>
#include <unordered_set>

namespace brindle {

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
    return "string " + dump_json(OrderedJson(as_string()));
  case Kind::Array:
    return "sequence";
  case Kind::Object:
    return "map";
  }
  return "value";
}

namespace {

constexpr int max_depth = 128;

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Decoded<Value> run() {
    skip_whitespace();
    if (at_end())
      return fail("EOF while parsing a value");
    Value value;
    if (!parse_value(value, 0))
      return std::move(*error_);
    skip_whitespace();
    if (!at_end()) {
      advance();
      return fail("trailing characters");
    }
    return value;
  }

private:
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

  bool parse_value(Value& out, int depth) {
    Position begin = next_position();
    switch (peek()) {
    case '{':
      return parse_object(out, depth);
    case '[':
      return parse_array(out, depth);
    case '"': {
      std::string s;
      if (!parse_string(s))
        return false;
      out = Value(std::move(s), begin, where_);
      return true;
    }
    case 't':
      if (!parse_literal("true"))
        return false;
      out = Value(true, begin, where_);
      return true;
    case 'f':
      if (!parse_literal("false"))
        return false;
      out = Value(false, begin, where_);
      return true;
    case 'n':
      if (!parse_literal("null"))
        return false;
      out = Value(std::monostate{}, begin, where_);
      return true;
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

  bool parse_number(Value& out) {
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
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          if (v == 0)
            out = Value(std::uint64_t{0}, begin, where_);
          else
            out = Value(v, begin, where_);
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = Value(v, begin, where_);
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
    out = Value(d, begin, where_);
    return true;
  }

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

  bool parse_string(std::string& out) {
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
        out.append(chunk);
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
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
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
        append_utf8(out, cp);
        break;
      }
      default:
        return failed("invalid escape");
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    Position begin = next_position();
    if (depth >= max_depth) {
      advance();
      return failed("recursion limit exceeded");
    }
    advance();
    Value::Array items;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      advance();
      out = Value(std::move(items), begin, where_);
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
      items.emplace_back();
      if (!parse_value(items.back(), depth + 1))
        return false;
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
    out = Value(std::move(items), begin, where_);
    return true;
  }

  bool parse_object(Value& out, int depth) {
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
      out = Value(std::move(members), begin, where_);
      return true;
    }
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
      Value::Member member;
      if (!parse_string(member.key))
        return false;
      member.key_end = where_;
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
      if (!parse_value(member.value, depth + 1))
        return false;
      members.push_back(std::move(member));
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
    out = Value(std::move(members), begin, where_);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Position where_;
  std::optional<Error> error_;
};

} // namespace

Decoded<Value> parse(std::string_view text) {
  return Parser(text).run();
}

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
    std::unordered_set<std::string_view> seen;
    for (const auto& m : v.members()) {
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
