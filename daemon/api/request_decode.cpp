#include "daemon/api/request_decode.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <span>

namespace brindle::daemon::api {

namespace {

using nlohmann::json;

constexpr std::string_view kSyntaxLead = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapeLead =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryLead = "Failed to deserialize query string: ";

Rejection syntax_fault(std::string_view message) {
  return {400, std::string(kSyntaxLead) + std::string(message)};
}
Rejection shape_fault(std::string_view message) {
  return {422, std::string(kShapeLead) + std::string(message)};
}
Rejection query_fault(std::string_view message) {
  return {400, std::string(kQueryLead) + std::string(message)};
}

// ---- describing JSON values the way the decoder's messages name them ----

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      else
        out += c;
    }
  }
  return out + "\"";
}

std::string unexpected(const json& value) {
  switch (value.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case json::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case json::value_t::number_float: {
    auto text = fmt::format("{}", value.get<double>());
    if (text.find_first_of(".eEn") == std::string::npos)
      text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  case json::value_t::string:
    return "string " + debug_quoted(value.get_ref<const std::string&>());
  case json::value_t::array:
    return "sequence";
  default:
    return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// ---- syntax: the whole body is read first, keeping the top level's members in order ----

struct ParsedBody {
  json value;
  std::vector<std::pair<std::string, json>> members; // top-level object, duplicates kept
  std::vector<json> elements;                        // top-level array
};

// nlohmann's message "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
// becomes "<what> at line 1 column 2".
std::string describe_parse_error(const json::parse_error& e) {
  std::string_view what = e.what();
  std::string_view position;
  if (auto at = what.find("parse error at "); at != std::string_view::npos) {
    auto rest = what.substr(at + 15);
    auto colon = rest.find(": ");
    position = rest.substr(0, colon);
    what = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 2);
  } else if (auto colon = what.find(": "); colon != std::string_view::npos) {
    what = what.substr(colon + 2);
  }
  std::string text(what);
  if (!position.empty()) {
    std::string pos(position);
    if (auto comma = pos.find(", "); comma != std::string::npos)
      pos.erase(comma, 1);
    text += " at " + pos;
  }
  return sanitize_utf8(text);
}

std::variant<ParsedBody, Rejection> parse_body(std::string_view body) {
  ParsedBody parsed;
  std::optional<std::string> key;
  json::parser_callback_t capture = [&](int depth, json::parse_event_t event, json& value) {
    if (depth != 1)
      return true;
    switch (event) {
    case json::parse_event_t::key:
      key = value.get<std::string>();
      break;
    case json::parse_event_t::value:
    case json::parse_event_t::object_end:
    case json::parse_event_t::array_end:
      if (key)
        parsed.members.emplace_back(std::move(*key), value);
      else
        parsed.elements.push_back(value);
      key.reset();
      break;
    default:
      break;
    }
    return true;
  };
  try {
    parsed.value = json::parse(body.begin(), body.end(), capture);
  } catch (const json::parse_error& e) {
    return syntax_fault(describe_parse_error(e));
  }
  return parsed;
}

// Byte offset of the top-level array's element `index` in a well-formed body.
std::size_t element_offset(std::string_view body, std::size_t index) {
  std::size_t i = body.find('[') + 1;
  std::size_t element = 0;
  int depth = 0;
  bool in_string = false;
  bool at_start = true;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    if (at_start && depth == 0) {
      if (element == index)
        return i;
      at_start = false;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}')
      --depth;
    else if (c == ',' && depth == 0) {
      ++element;
      at_start = true;
    }
  }
  return body.size();
}

std::string position_text(std::string_view body, std::size_t offset) {
  auto before = body.substr(0, offset);
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  auto last_newline = before.rfind('\n');
  auto column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return fmt::format("line {} column {}", line, column);
}

// ---- shape: fields by name (object form) or by position (array form) ----

enum class FieldKind { Text, TextList, NullableText };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

struct Shape {
  std::string_view type_name;             // "struct NewTaskReq"
  std::string_view type_name_with_length; // "struct NewTaskReq with 2 elements"
  std::span<const FieldSpec> fields;      // required fields come first
};

using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>>;

std::variant<FieldValue, std::string> decode_field(const FieldSpec& field, const json& value) {
  auto prefix = std::string(field.name) + ": ";
  switch (field.kind) {
  case FieldKind::NullableText:
    if (value.is_null())
      return FieldValue{};
    [[fallthrough]];
  case FieldKind::Text:
    if (!value.is_string())
      return prefix + invalid_type(value, "a string");
    return FieldValue{value.get<std::string>()};
  case FieldKind::TextList: {
    if (!value.is_array())
      return prefix + invalid_type(value, "a sequence");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string())
        return fmt::format("{}[{}]: {}", field.name, i, invalid_type(value[i], "a string"));
      items.push_back(value[i].get<std::string>());
    }
    return FieldValue{std::move(items)};
  }
  }
  return FieldValue{};
}

std::variant<std::vector<FieldValue>, Rejection> decode_shape(std::string_view body,
                                                              const Shape& shape) {
  auto parsed = parse_body(body);
  if (auto* rejection = std::get_if<Rejection>(&parsed))
    return *rejection;
  auto& p = std::get<ParsedBody>(parsed);
  std::vector<FieldValue> values(shape.fields.size());
  std::vector<bool> seen(shape.fields.size(), false);

  if (p.value.is_object()) {
    for (const auto& [key, value] : p.members) {
      auto it = std::find_if(shape.fields.begin(), shape.fields.end(),
                             [&](const FieldSpec& f) { return f.name == key; });
      if (it == shape.fields.end())
        continue;
      auto index = static_cast<std::size_t>(it - shape.fields.begin());
      if (seen[index])
        return shape_fault(fmt::format("duplicate field `{}`", key));
      seen[index] = true;
      auto decoded = decode_field(*it, value);
      if (auto* message = std::get_if<std::string>(&decoded))
        return shape_fault(*message);
      values[index] = std::move(std::get<FieldValue>(decoded));
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (!seen[i] && shape.fields[i].required)
        return shape_fault(fmt::format("missing field `{}`", shape.fields[i].name));
    return values;
  }

  if (p.value.is_array()) {
    auto required = static_cast<std::size_t>(std::count_if(
        shape.fields.begin(), shape.fields.end(), [](const FieldSpec& f) { return f.required; }));
    auto present = std::min(p.elements.size(), shape.fields.size());
    for (std::size_t i = 0; i < present; ++i) {
      auto decoded = decode_field(shape.fields[i], p.elements[i]);
      if (auto* message = std::get_if<std::string>(&decoded))
        return shape_fault(*message);
      values[i] = std::move(std::get<FieldValue>(decoded));
    }
    if (present < required)
      return shape_fault(
          fmt::format("invalid length {}, expected {}", present, shape.type_name_with_length));
    // An element beyond the last field is, to the reader, text after the end of the value.
    if (p.elements.size() > shape.fields.size())
      return syntax_fault("trailing characters at " +
                          position_text(body, element_offset(body, shape.fields.size())));
    return values;
  }

  return shape_fault(invalid_type(p.value, shape.type_name));
}

std::string take_text(FieldValue& v) {
  auto* s = std::get_if<std::string>(&v);
  return s ? std::move(*s) : std::string();
}

constexpr FieldSpec kNewTaskFields[] = {{"repo", FieldKind::Text, true},
                                        {"name", FieldKind::Text, true}};
constexpr FieldSpec kPathsFields[] = {{"paths", FieldKind::TextList, true}};
constexpr FieldSpec kCheckinFields[] = {{"message", FieldKind::Text, false}};
constexpr FieldSpec kBranchFields[] = {{"name", FieldKind::Text, true}};
constexpr FieldSpec kAddRepoFields[] = {{"full_name", FieldKind::Text, true},
                                        {"path", FieldKind::Text, true},
                                        {"base_branch", FieldKind::NullableText, false}};

template <class T, class Build>
Decoded<T> decode_with(std::string_view body, const Shape& shape, Build build) {
  auto decoded = decode_shape(body, shape);
  if (auto* rejection = std::get_if<Rejection>(&decoded))
    return *rejection;
  return build(std::get<std::vector<FieldValue>>(decoded));
}

// ---- query strings ----

// Rust-style reading of an unsigned 64-bit decimal: an optional "+", then digits only.
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty())
    return std::string("cannot parse integer from empty string");
  auto digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string("invalid digit found in string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::string("number too large to fit in target type");
  return value;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(sanitize_utf8(percent_decode(key, true)),
                       sanitize_utf8(percent_decode(value, true)));
  }
  return pairs;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The description of why `text` is not a UUID (the reader itself only says that it is not).
std::string describe_uuid_fault(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:")
    body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    body = body.substr(1, 36);
  if (body.size() != 32 && body.size() != 36)
    return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}",
                       text.size());
  auto offset = static_cast<std::size_t>(body.data() - text.data());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    bool hyphen_place = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place ? c != '-' : hex_value(c) < 0) {
      auto shown = static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("?");
      return fmt::format("invalid character: expected {}, found `{}` at {}",
                         hyphen_place ? "`-`" : "[0-9a-fA-F]", shown, offset + i + 1);
    }
  }
  return "failed to parse a UUID";
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_as_blank && c == '+' ? ' ' : c;
  }
  return out;
}

Decoded<std::string> decode_text_param(std::string_view name, std::string_view raw) {
  auto decoded = percent_decode(raw, false);
  if (!is_valid_utf8(decoded))
    return Rejection{400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)};
  return decoded;
}

Decoded<Uuid> decode_id_param(std::string_view raw) {
  auto text = decode_text_param("id", raw);
  if (auto* rejection = std::get_if<Rejection>(&text))
    return *rejection;
  const auto& id = std::get<std::string>(text);
  if (auto uuid = Uuid::parse(id))
    return *uuid;
  return Rejection{400, "Invalid URL: UUID parsing failed: " + describe_uuid_fault(id)};
}

bool is_json_content_type(std::string_view value) {
  auto essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
    essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
    essence.remove_suffix(1);
  std::string lower(essence);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view type = "application/";
  if (lower.size() <= type.size() || lower.compare(0, type.size(), type) != 0)
    return false;
  std::string_view subtype = std::string_view(lower).substr(type.size());
  if (subtype.find_first_of("/ \t") != std::string_view::npos)
    return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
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

template <> Decoded<NewTaskReq> decode_json_body<NewTaskReq>(std::string_view body) {
  static constexpr Shape shape{"struct NewTaskReq", "struct NewTaskReq with 2 elements",
                               kNewTaskFields};
  return decode_with<NewTaskReq>(body, shape, [](std::vector<FieldValue>& v) {
    return NewTaskReq{take_text(v[0]), take_text(v[1])};
  });
}

template <> Decoded<PathsReq> decode_json_body<PathsReq>(std::string_view body) {
  static constexpr Shape shape{"struct PathsReq", "struct PathsReq with 1 element", kPathsFields};
  return decode_with<PathsReq>(body, shape, [](std::vector<FieldValue>& v) {
    return PathsReq{std::move(std::get<std::vector<std::string>>(v[0]))};
  });
}

template <> Decoded<CheckinReq> decode_json_body<CheckinReq>(std::string_view body) {
  static constexpr Shape shape{"struct CheckinReq", "struct CheckinReq with 1 element",
                               kCheckinFields};
  return decode_with<CheckinReq>(
      body, shape, [](std::vector<FieldValue>& v) { return CheckinReq{take_text(v[0])}; });
}

template <> Decoded<BranchReq> decode_json_body<BranchReq>(std::string_view body) {
  static constexpr Shape shape{"struct BranchReq", "struct BranchReq with 1 element",
                               kBranchFields};
  return decode_with<BranchReq>(
      body, shape, [](std::vector<FieldValue>& v) { return BranchReq{take_text(v[0])}; });
}

template <> Decoded<AddRepoReq> decode_json_body<AddRepoReq>(std::string_view body) {
  static constexpr Shape shape{"struct AddRepoReq", "struct AddRepoReq with 3 elements",
                               kAddRepoFields};
  return decode_with<AddRepoReq>(body, shape, [](std::vector<FieldValue>& v) {
    AddRepoReq req{take_text(v[0]), take_text(v[1]), std::nullopt};
    if (auto* base = std::get_if<std::string>(&v[2]))
      req.base_branch = std::move(*base);
    return req;
  });
}

template <> Decoded<FilesQuery> decode_query<FilesQuery>(std::string_view query) {
  FilesQuery out;
  bool seen_q = false, seen_limit = false;
  for (auto& [key, value] : form_pairs(query)) {
    if (key == "q") {
      if (std::exchange(seen_q, true))
        return query_fault("duplicate field `q`");
      out.q = std::move(value);
    } else if (key == "limit") {
      if (std::exchange(seen_limit, true))
        return query_fault("duplicate field `limit`");
      auto number = parse_u64(value);
      if (auto* message = std::get_if<std::string>(&number))
        return query_fault("limit: " + *message);
      out.limit = std::get<std::uint64_t>(number);
    }
  }
  return out;
}

template <> Decoded<TreeQuery> decode_query<TreeQuery>(std::string_view query) {
  TreeQuery out;
  bool seen_dir = false;
  for (auto& [key, value] : form_pairs(query)) {
    if (key == "dir") {
      if (std::exchange(seen_dir, true))
        return query_fault("duplicate field `dir`");
      out.dir = std::move(value);
    }
  }
  return out;
}

} // namespace brindle::daemon::api
