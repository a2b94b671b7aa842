/*
 * Turns TOML text into a Config and a Config back into TOML text. Reading has two stages: toml++
 * parses the text, then read_config and read_repo match the resulting table against the fields and
 * return either nothing or the first Fault they meet in document order. parse_config turns a
 * failure of either stage into a Config error, with the offending line quoted when its position is
 * known. Unknown keys are skipped on reading, so they are lost when the Config is written back.
 */
#include "core/model/config.hpp"

#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <sstream>
#include <toml++/toml.h>

namespace brindle {

namespace {

namespace fs = std::filesystem;

// A fault found while matching the document against Config: the cause and, when known, where.
struct Fault {
  std::string cause;
  // Empty for a missing top-level field, which has no place to point at; fault_text then gives the
  // cause alone.
  std::optional<toml::source_position> at;
};

// The text of a failed read: where, the offending line with a caret under the column, the cause.
std::string fault_text(std::string_view doc, const Fault& fault) {
  if (!fault.at || fault.at->line == 0)
    return fault.cause;
  std::size_t line_no = fault.at->line;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line_no && start != std::string_view::npos; ++l) {
    start = doc.find('\n', start);
    if (start != std::string_view::npos)
      ++start;
  }
  std::string_view line;
  if (start != std::string_view::npos && start <= doc.size()) {
    line = doc.substr(start);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r'))
      line.remove_suffix(1);
  }
  std::string number = std::to_string(line_no);
  std::string pad(number.size(), ' ');
  std::size_t column = fault.at->column > 0 ? fault.at->column : 1;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line_no,
                     column, pad, number, line, pad, std::string(column - 1, ' '), fault.cause);
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // The `n` in the set covers inf and nan, which must not get a ".0"; a number such as 1e+20 is
  // caught by its `e`.
  if (s.find_first_of(".eEn") == std::string::npos) // keep 15.0 recognisable as a float
    s += ".0";
  return s;
}

// What a message says was found.
std::string describe(const toml::node& node) {
  switch (node.type()) {
  case toml::node_type::string:
    // JSON quoting escapes quotes and newlines, so the found text stays on one line of the
    // message.
    return "string " + dump_json(Json(node.as_string()->get()));
  case toml::node_type::integer:
    return fmt::format("integer `{}`", node.as_integer()->get());
  case toml::node_type::floating_point:
    return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
  case toml::node_type::boolean:
    return fmt::format("boolean `{}`", node.as_boolean()->get());
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time: {
    std::ostringstream out;
    node.visit([&](const auto& v) { out << v; });
    const char* kind = node.is_date() ? "date" : node.is_time() ? "time" : "datetime";
    return fmt::format("{} `{}`", kind, out.str());
  }
  case toml::node_type::array:
    return "sequence";
  case toml::node_type::table:
    return "map";
  default:
    return "value";
  }
}

Fault invalid_type(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node), expected),
          node.source().begin};
}

// Table keys in the order the document holds them (toml++ keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>>
in_document_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : t)
    entries.emplace_back(&key, &node);
  // Sorting by line, then column makes the callers report the fault that comes first in the text,
  // not the one whose key sorts first. The entries point into `t`, which must outlive them.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// Sets `out` only when the node is a string; on a fault `out` keeps its earlier value, and an
// empty result means success.
std::optional<Fault> read_string(const toml::node& node, std::string_view expected,
                                 std::string& out) {
  if (!node.is_string())
    return invalid_type(node, expected);
  out = node.as_string()->get();
  return std::nullopt;
}

fs::path path_from_utf8(const std::string& text) {
  // Going through u8string makes the path read the bytes as UTF-8, whatever the platform's narrow
  // encoding is.
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Accepts an entry in two shapes: a table with named keys, or an array read by position as
// full_name, path and an optional base_branch, so ["a/b", "/w/b"] is enough. Without a
// base_branch, the value `repo` came with stays.
std::optional<Fault> read_repo(const toml::node& node, RepoConfig& repo) {
  std::string path;
  if (const toml::array* values = node.as_array()) {
    if (values->size() < 2)
      return Fault{fmt::format("invalid length {}, expected struct RepoConfig with 3 elements",
                               values->size()),
                   node.source().begin};
    if (auto f = read_string(*values->get(0), "a string", repo.full_name))
      return f;
    if (auto f = read_string(*values->get(1), "path string", path))
      return f;
    if (values->size() > 2)
      if (auto f = read_string(*values->get(2), "a string", repo.base_branch))
        return f;
    repo.path = path_from_utf8(path);
    return std::nullopt;
  }
  const toml::table* table = node.as_table();
  if (!table)
    return invalid_type(node, "struct RepoConfig");
  bool has_name = false, has_path = false;
  for (const auto& [key, value] : in_document_order(*table)) {
    std::optional<Fault> f;
    if (key->str() == "full_name") {
      has_name = true;
      f = read_string(*value, "a string", repo.full_name);
    } else if (key->str() == "path") {
      has_path = true;
      f = read_string(*value, "path string", path);
    } else if (key->str() == "base_branch") {
      f = read_string(*value, "a string", repo.base_branch);
    }
    if (f)
      return f;
  }
  // Missing keys are looked for after the loop, so a wrong type in a key that is present is
  // reported first. The position is that of the whole entry, since an absent key has none.
  if (!has_name)
    return Fault{"missing field `full_name`", node.source().begin};
  if (!has_path)
    return Fault{"missing field `path`", node.source().begin};
  repo.path = path_from_utf8(path);
  return std::nullopt;
}

std::optional<Fault> read_config(const toml::table& doc, Config& config) {
  bool has_url = false, has_user = false;
  for (const auto& [key, value] : in_document_order(doc)) {
    std::optional<Fault> f;
    std::string_view name = key->str();
    if (name == "server_url") {
      has_url = true;
      f = read_string(*value, "a string", config.server_url);
    } else if (name == "user") {
      has_user = true;
      f = read_string(*value, "a string", config.user);
    } else if (name == "bind") {
      f = read_string(*value, "a string", config.bind);
    } else if (name == "poll_interval_secs") {
      // TOML integers are signed 64-bit, so a negative one is caught before the cast, which would
      // turn -1 into the largest u64. 0 is accepted.
      if (!value->is_integer())
        f = invalid_type(*value, "u64");
      else if (std::int64_t n = value->as_integer()->get(); n < 0)
        f = Fault{fmt::format("invalid value: integer `{}`, expected u64", n),
                  value->source().begin};
      else
        config.poll_interval_secs = static_cast<std::uint64_t>(n);
    } else if (name == "repos") {
      const toml::array* repos = value->as_array();
      if (!repos) {
        f = invalid_type(*value, "a sequence");
      } else {
        // A project listed twice is a hand edit gone wrong: taking either entry would quietly
        // drop the other's working copy.
        std::map<std::string, std::size_t> first_line;
        for (const toml::node& element : *repos) {
          RepoConfig repo;
          // A fault leaves only this inner loop; the check of `f` after the chain of names returns
          // it.
          if ((f = read_repo(element, repo)))
            break;
          const std::size_t line = element.source().begin.line;
          if (auto [at, fresh] = first_line.emplace(repo.full_name, line); !fresh) {
            f = Fault{
                fmt::format("`full_name` \"{}\" is listed twice in `repos`: the entry at line "
                            "{} and this one",
                            repo.full_name, at->second),
                element.source().begin};
            break;
          }
          config.repos.push_back(std::move(repo));
        }
      }
    }
    if (f)
      return f;
  }
  if (!has_url)
    return Fault{"missing field `server_url`", std::nullopt};
  if (!has_user)
    return Fault{"missing field `user`", std::nullopt};
  return std::nullopt;
}

bool is_control(unsigned char c) {
  // Takes an unsigned char because the bytes of non-ASCII UTF-8 characters are negative where char
  // is signed and would pass as below 0x20. A tab is exempt, as TOML allows it unescaped in a
  // string.
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// A TOML string that reads back as `text`: plain double quotes when nothing needs escaping, else
// single quotes (keeps Windows paths readable), else an escaped basic string.
std::string toml_string(std::string_view text) {
  bool control = std::any_of(text.begin(), text.end(),
                             [](char c) { return is_control(static_cast<unsigned char>(c)); });
  bool newline = text.find('\n') != std::string_view::npos;
  if (!control && !newline && text.find_first_of("\"\\") == std::string_view::npos)
    return fmt::format("\"{}\"", text);
  // Single-quoted TOML strings have no escapes, so a text that holds a single quote cannot use
  // them. C:\work becomes 'C:\work', while a text with both a backslash and a single quote falls
  // through to the escaped form.
  if (!control && !newline && text.find('\'') == std::string_view::npos)
    return fmt::format("'{}'", text);
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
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
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (is_control(c))
        out += fmt::format("\\u{:04X}", c);
      else
        out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> path_as_utf8(const fs::path& path) {
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    // Where paths are plain bytes, a file name need not be valid UTF-8, but a TOML document must
    // be.
    if (!is_valid_utf8(path.native()))
      return std::nullopt;
    return path.native();
  } else {
    try {
      std::u8string u8 = path.u8string();
      return std::string(u8.begin(), u8.end());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

} // namespace

Result<Config> parse_config(std::string_view text) {
  // The reader skips a byte-order mark too; dropping it here keeps it out of quoted lines.
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The position refers to the same `text` the parser was given, after the byte-order mark was
    // dropped, so the quoted line and the caret match it.
    return CoreError::config(
        fault_text(text, Fault{std::string(e.description()), e.source().begin}));
  }
  Config config;
  // A fault may leave `config` half filled; it is dropped here and the caller gets only the error.
  if (auto fault = read_config(doc, config))
    return CoreError::config(fault_text(text, *fault));
  return config;
}

Result<std::string> config_to_toml(const Config& config) {
  std::string out;
  // The top-level keys must be written before the first [[repos]] header, because TOML counts a
  // key after that header as part of the entry.
  out += "server_url = " + toml_string(config.server_url) + "\n";
  out += "user = " + toml_string(config.user) + "\n";
  out += fmt::format("poll_interval_secs = {}\n", config.poll_interval_secs);
  out += "bind = " + toml_string(config.bind) + "\n";
  if (config.repos.empty()) {
    out += "repos = []\n";
    return out;
  }
  for (const RepoConfig& repo : config.repos) {
    auto path = path_as_utf8(repo.path);
    // One path that cannot be written fails the whole conversion; no partial text is returned.
    if (!path)
      return CoreError::config("path contains invalid UTF-8 characters");
    out += "\n[[repos]]\n";
    out += "full_name = " + toml_string(repo.full_name) + "\n";
    out += "path = " + toml_string(*path) + "\n";
    out += "base_branch = " + toml_string(repo.base_branch) + "\n";
  }
  return out;
}

// Drops the entries with the same name before appending, so that adding a project again does not
// produce the duplicate read_config refuses. An updated project therefore moves to the end of the
// list.
void upsert_repo_config(Config& config, RepoConfig entry) {
  std::erase_if(config.repos,
                [&](const RepoConfig& repo) { return repo.full_name == entry.full_name; });
  config.repos.push_back(std::move(entry));
}

} // namespace brindle
