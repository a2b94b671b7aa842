#include "core/platform/atomic_file.hpp"

#include "core/util/uuid.hpp"

#include <string>

namespace brindle::platform {

namespace fs = std::filesystem;

namespace {

// Temporary files are named ".<file name>.<12 hex digits>.tmp" beside the file they replace.
constexpr std::size_t temp_random_bytes = 6;

// Whether `name` is one that temp_name_for gives a file named `file_name`.
bool is_temp_name_for(const fs::path& name, const fs::path& file_name) {
  const auto& n = name.native();
  const auto& f = file_name.native();
  constexpr std::size_t digits = 2 * temp_random_bytes;
  auto is = [&](std::size_t at, char c) { return n[at] == static_cast<fs::path::value_type>(c); };
  if (f.empty() || n.size() != 1 + f.size() + 1 + digits + 4 || !is(0, '.') ||
      n.compare(1, f.size(), f) != 0 || !is(1 + f.size(), '.'))
    return false;
  for (std::size_t at = 2 + f.size(); at < 2 + f.size() + digits; ++at)
    if (!(n[at] >= '0' && n[at] <= '9') && !(n[at] >= 'a' && n[at] <= 'f'))
      return false;
  const std::size_t end = n.size() - 4;
  return is(end, '.') && is(end + 1, 't') && is(end + 2, 'm') && is(end + 3, 'p');
}

} // namespace

namespace detail {

// A name no other writer picks: random, so overlapping saves of one file never collide.
fs::path temp_name_for(const fs::path& target) {
  unsigned char bytes[temp_random_bytes];
  random_bytes(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += digits[b >> 4];
    suffix += digits[b & 0x0f];
  }
  // Built from the native name: on Windows, string() throws for a name the ANSI code page cannot
  // hold, and BRINDLE_CONFIG may name any file.
  fs::path name = ".";
  name += target.filename().native();
  name += "." + suffix + ".tmp";
  return target.parent_path() / name;
}

void remove_temp_files_beside(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path file_name = target.filename();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_temp_name_for(it->path().filename(), file_name) &&
        it->symlink_status(ignored).type() == fs::file_type::regular)
      fs::remove(it->path(), ignored);
  }
}

} // namespace detail

} // namespace brindle::platform
