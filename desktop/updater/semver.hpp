#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::desktop {

// A semantic version (major.minor.patch[-pre][+build]); build metadata takes no part in order.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;   // dot-separated pre-release identifiers
  std::vector<std::string> build; // dot-separated build identifiers

  std::string to_string() const;
};

// Parses "1.2.3", "v1.2.3-rc.1+build.5"; a leading "v" is accepted. None when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: negative, zero or positive like strcmp.
int compare_semver(const SemVer& a, const SemVer& b);

} // namespace brindle::desktop
