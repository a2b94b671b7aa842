/*
 * Reads, prints and orders semantic versions. parse_semver cuts the build metadata and then the
 * pre-release off the end of the text and reads what is left as exactly three numbers.
 * compare_semver relies on the parser having refused leading zeros, because it orders numeric
 * pre-release identifiers by their text; a SemVer filled in by hand must keep to that rule.
 */
#include "desktop/updater/semver.hpp"

#include "core/util/text.hpp"

#include <algorithm>

namespace brindle::desktop {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros: "01" fails, while "0" alone goes on to be parsed.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (s.size() > 1 && s[0] == '0')
    return std::nullopt;
  return parse_decimal<std::uint64_t>(s);
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numbers_strict) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const auto part =
        s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
    // Catches a mark with nothing after it as well as stray dots: "1.2.3-" and "1.2.3-rc..1" both
    // fail here.
    if (part.empty())
      return std::nullopt;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    // Strict numbers are asked for in the pre-release alone: "1.0.0-01" is refused, "1.0.0+01" is
    // accepted.
    if (numbers_strict && is_digits(part) && part.size() > 1 && part[0] == '0')
      return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return out;
}

} // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty())
    out += "-" + join(pre, ".");
  if (!build.empty())
    out += "+" + join(build, ".");
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v')
    text.remove_prefix(1);
  SemVer v;
  // Takes the identifiers after the first `mark` off the end of the text.
  auto take_identifiers = [&](char mark, bool numbers_strict, std::vector<std::string>& into) {
    const auto at = text.find(mark);
    if (at == std::string_view::npos)
      return true;
    auto parts = identifiers(text.substr(at + 1), numbers_strict);
    if (!parts)
      return false;
    into = std::move(*parts);
    // Shortens the outer `text`, so the next call and the number loop see only what stood before
    // the mark.
    text = text.substr(0, at);
    return true;
  };
  // Build metadata follows the first "+"; the pre-release, the first "-" before it.
  if (!take_identifiers('+', false, v.build) || !take_identifiers('-', true, v.pre))
    return std::nullopt;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::nullopt;
    auto n = numeric(text.substr(0, dot));
    if (!n)
      return std::nullopt;
    *fields[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y)
      return x < y ? -1 : 1;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() - b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger one, and equal lengths compare as
      // text. So 9 sorts before 10, and numbers too long for an integer type still compare
      // correctly.
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (x != y)
        return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1; // numeric identifiers sort before alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared identifiers were all equal, so the shorter list comes first: 1.0.0-rc before
  // 1.0.0-rc.1.
  if (a.pre.size() != b.pre.size())
    return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

} // namespace brindle::desktop
