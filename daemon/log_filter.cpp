/*
 * Turns directive text into a list ordered by target length and answers from it whether an event
 * is logged. Parsing rejects the whole text on one bad directive, removes repeated targets and
 * leaves the longest target first. The lookup depends on that order, as it stops at the first
 * directive that covers the target.
 */
#include "daemon/log_filter.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <cctype>

namespace brindle::daemon {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct LevelName {
  bool valid = false;
  std::optional<log::Level> min; // none: "off"
};

LevelName parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, log::Level> names[] = {
      {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
      {"warn", log::Level::Warn},   {"error", log::Level::Error},
  };
  for (auto [text, level] : names)
    if (equals_ignoring_case(name, text))
      return {true, level};
  // "off" is valid without a minimum; an unknown name has no minimum either but is marked invalid,
  // which is how the parser tells them apart.
  return {equals_ignoring_case(name, "off"), std::nullopt};
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty())
    return true;
  if (target.substr(0, directive_target.size()) != directive_target)
    return false;
  // The match must end at a "::" boundary or at the end: "brindle" does not cover "brindled",
  // because "d" follows the prefix there.
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

} // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  for (const auto& item : split_named_items(text, ',', true)) {
    Directive d;
    // Without "=", the item's name is itself the level and the target stays empty, which covers
    // everything.
    std::string_view level_text = item.name;
    if (item.has_value) {
      if (!valid_target(item.name))
        return std::nullopt;
      d.target = std::string(item.name);
      level_text = item.value;
    }
    auto level = parse_level(level_text);
    if (!level.valid)
      return std::nullopt;
    d.min = level.min;
    filter.directives_.push_back(std::move(d));
  }
  // Longest target first; for equal targets the later directive wins, as written last.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walking backwards meets the last written directive of a target first: of "a=info,a=warn" it
  // keeps warn and skips info.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it)
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& d) { return d.target == it->target; }))
      unique.push_back(*it);
  // The backward walk left the shortest targets in front, so the order that the lookup needs is
  // restored here.
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.directives_ = std::move(unique);
  return filter;
}

LogFilter LogFilter::standard() {
  // The result is dereferenced unchecked, so this literal must remain one that parses.
  return *parse("brindled=info,brindle_core=info");
}

LogFilter LogFilter::from_env(const char* value) {
  if (value == nullptr || !is_valid_utf8(value))
    return standard();
  if (auto parsed = parse(value))
    return std::move(*parsed);
  return standard();
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  for (const auto& d : directives_)
    if (covers(d.target, target))
      return d.min && level >= *d.min;
  return false;
}

} // namespace brindle::daemon
