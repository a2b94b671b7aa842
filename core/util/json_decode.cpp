/*
 * Implements the parts of typed reading that need no templates: the Decoder's fault messages and
 * the readers for scalars. A reader checks the kind of the value, then either fills `out` and
 * returns true or records a fault in the Decoder and returns false. Callers pass that false up at
 * once, so the stored fault is the first one met.
 */
#include "core/util/json_decode.hpp"

#include "core/util/json_write.hpp"

namespace brindle {
namespace json {

// The path comes from the scopes still open, so a fault must be recorded before they are left. A
// dot goes only before a key that is not first, as in `files[0].name`.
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

// What a message says was found: "integer `5`", "string \"x\"", "null", "map", ...
std::string describe(const Value& v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    return "null";
  case Value::Kind::Bool:
    return fmt::format("boolean `{}`", v.as_bool());
  case Value::Kind::Negative:
    return fmt::format("integer `{}`", v.as_negative());
  case Value::Kind::Unsigned:
    return fmt::format("integer `{}`", v.as_unsigned());
  case Value::Kind::Float:
    return fmt::format("floating point `{}`", v.as_float());
  case Value::Kind::String:
    // Written as JSON, so quotes and control characters in the text appear escaped.
    return "string " + dump_json(OrderedJson(v.as_string()));
  case Value::Kind::Array:
    return "sequence";
  case Value::Kind::Object:
    return "map";
  }
  return "value";
}

} // namespace

// For a value of the wrong kind; invalid_value() is for the right kind with content that cannot be
// used, such as 300 for a u8.
bool Decoder::invalid_type(const Value& found, std::string_view expected) {
  return fail(fault_position(found),
              fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

bool Decoder::invalid_value(const Value& found, std::string_view expected) {
  return fail(fault_position(found),
              fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

namespace detail {

// `out` is assigned only after the kind check, so a failed read leaves it as it was.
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

// An integer is valid where a double is wanted, so `5` reads as 5.0.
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

// Text that the conversion refuses is an invalid value, while anything but a string is an invalid
// type.
bool read_uuid(Decoder& d, const Value& v, Uuid& out) {
  return read_string_as(d, v, out, "a UUID", [](const std::string& s) { return Uuid::parse(s); });
}

bool read_timestamp(Decoder& d, const Value& v, Timestamp& out) {
  return read_string_as(d, v, out, "an RFC 3339 date and time",
                        [](const std::string& s) { return parse_rfc3339(s); });
}

// Gives the expected part of an unknown variant message, in the order of `names`.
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

} // namespace json

} // namespace brindle
