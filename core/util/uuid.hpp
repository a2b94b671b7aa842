#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4 from the operating system's secure random source.
  static Uuid random_v4();
  // The 32-digit, hyphenated, braced and "urn:uuid:" forms, hex digits of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // 36 lower-case hyphenated characters.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

} // namespace brindle

template <> struct std::hash<brindle::Uuid> {
  std::size_t operator()(const brindle::Uuid& id) const noexcept;
};
