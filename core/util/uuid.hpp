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

// Fills `out` from the operating system's secure random source (libsodium). A machine without one
// cannot run the service safely, so a failure aborts instead of returning.
void random_bytes(void* out, std::size_t size);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4 from the operating system's secure random source.
  static Uuid random_v4();
  // The 32-digit, hyphenated (8-4-4-4-12), braced ("{...}") and "urn:uuid:..." forms, hex digits
  // of either case; any version.
  static std::optional<Uuid> parse(std::string_view text);
  // 36 lower-case hyphenated characters.
  std::string to_string() const;
  // The same 36 characters into `out`, for writers of many ids that need no string for each.
  static constexpr std::size_t text_size = 36;
  void write_text(char* out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

} // namespace brindle

template <> struct std::hash<brindle::Uuid> {
  std::size_t operator()(const brindle::Uuid& id) const noexcept;
};
