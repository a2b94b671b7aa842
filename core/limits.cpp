/*
 * Turns the text of BRINDLE_LIMITS into a Limits value. Each item's name is looked up in a
 * constant table, which gives the ceiling and the member to write, and the first bad item ends the
 * parse with a Config error. A small helper prints a limit in seconds for messages.
 */
#include "core/limits.hpp"

#include "core/util/text.hpp"

#include <fmt/format.h>
#include <string>

namespace brindle {

namespace {

using Millis = Limits::Millis;

constexpr std::uint64_t max_millis = 24ull * 3600 * 1000;
constexpr std::uint64_t max_count = 1'000'000;
constexpr std::uint64_t max_bytes = 4ull << 30;

// One row of the table. Exactly one of the three member pointers is set in a row, and which one it
// is decides the type limits_from_env stores; `bytes` is the fallback there and is used without a
// null check.
struct Setting {
  std::string_view name;
  std::uint64_t max;
  Millis Limits::*millis = nullptr;
  std::size_t Limits::*count = nullptr;
  std::uint64_t Limits::*bytes = nullptr;
};

constexpr Setting settings[] = {
    {"server_connect_ms", max_millis, &Limits::server_connect},
    {"server_stall_ms", max_millis, &Limits::server_stall},
    {"child_stall_ms", max_millis, &Limits::child_stall},
    {"lock_command_ms", max_millis, &Limits::lock_command},
    {"request_header_ms", max_millis, &Limits::request_header},
    {"request_body_ms", max_millis, &Limits::request_body},
    {"keep_alive_idle_ms", max_millis, &Limits::keep_alive_idle},
    {"answer_write_ms", max_millis, &Limits::answer_write},
    {"max_connections", max_count, nullptr, &Limits::max_connections},
    {"callback_read_ms", max_millis, &Limits::callback_read},
    {"log_rotate_bytes", max_bytes, nullptr, nullptr, &Limits::log_rotate_bytes},
};

} // namespace

Result<Limits> limits_from_env(const char* value) {
  Limits limits;
  if (value == nullptr)
    return limits;
  // Items apply in turn, so a name given twice keeps its last number.
  for (const auto& item : split_named_items(value, ',', true)) {
    auto name = item.name;
    auto number_text = item.value;
    const Setting* setting = nullptr;
    for (const auto& candidate : settings)
      if (candidate.name == name)
        setting = &candidate;
    if (setting == nullptr)
      return CoreError::config(fmt::format("BRINDLE_LIMITS: unknown limit '{}'", name));
    auto number = parse_decimal<std::uint64_t>(number_text);
    if (!number || *number == 0)
      return CoreError::config(
          fmt::format("BRINDLE_LIMITS: '{}' needs a positive whole number", name));
    // Compared before the conversion to the field's type: 86400000 ms (a day) passes, 86400001 is
    // refused.
    if (*number > setting->max)
      return CoreError::config(
          fmt::format("BRINDLE_LIMITS: '{}' must be at most {}", name, setting->max));
    if (setting->millis)
      limits.*(setting->millis) = Millis(*number);
    else if (setting->count)
      limits.*(setting->count) = static_cast<std::size_t>(*number);
    else
      limits.*(setting->bytes) = *number;
  }
  return limits;
}

std::string seconds_text(Limits::Millis limit) {
  // Dividing as double keeps fractions, and {:g} drops trailing zeros: 250 ms gives "0.25 s".
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

} // namespace brindle
