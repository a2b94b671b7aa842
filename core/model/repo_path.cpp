#include "core/model/repo_path.hpp"

#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <vector>

namespace brindle {

namespace {

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
bool has_c1_control(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  return false;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parts between the "/"s, empty ones included.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return segments;
    start = end + 1;
  }
}

bool is_dot_git(std::string_view segment) {
  if (segment.size() != 4 || segment[0] != '.')
    return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(segment[1]) == 'g' && lower(segment[2]) == 'i' && lower(segment[3]) == 't';
}

// U+200B ZERO WIDTH SPACE, the direction marks, U+FEFF, U+00AD SOFT HYPHEN and the rest of
// Unicode's format characters show as nothing: "Map.psd" followed by one looks like "Map.psd".
bool has_format_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_charType(c) == U_FORMAT_CHAR)
      return true;
  }
  return false;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens a device, not a file, for these names in any folder, in any letter case, with any
// extension and with spaces before it: "Art/con .psd" is the console.
bool is_device_name(std::string_view segment) {
  auto stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  std::string upper;
  for (char c : stem)
    upper += ascii_upper(c);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::ranges::find(plain, upper) != plain.end())
    return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT")))
    return false;
  auto number = std::string_view(upper).substr(3);
  // 1 to 9, and the superscripts ¹ ² ³, which Windows takes for digits here.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// A name Windows cannot hold as itself: it would store or open another file, or none, under it,
// and the lock would be on a name nobody there works on.
const char* windows_name_fault(std::string_view segment) {
  if (segment.back() == '.' || segment.back() == ' ')
    return "a name that ends in a dot or a space is not allowed: Windows drops them, so it names "
           "another file there";
  if (segment.front() == ' ')
    return "a name that begins with a space is not allowed: Windows programs drop it, so it names "
           "another file there";
  if (is_device_name(segment))
    return "CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 are device names on Windows, with or "
           "without an extension: such a file cannot be made there";
  return nullptr;
}

const char* path_fault(std::string_view path) {
  if (path.empty())
    return "the path is empty";
  if (!is_valid_utf8(path))
    return "the path is not valid UTF-8";
  for (char c : path)
    if (is_control(static_cast<unsigned char>(c)))
      return "control characters are not allowed";
  if (has_c1_control(path))
    return "control characters are not allowed";
  if (path.front() == '/' || (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'))
    return "the path must be relative to the repository";
  if (path.find('\\') != std::string_view::npos)
    return "folders are separated by \"/\", not \"\\\"";
  for (auto segment : segments_of(path)) {
    if (segment.empty())
      return "empty folder or file name (a leading, doubled or trailing \"/\")";
    if (segment == "." || segment == "..")
      return "\".\" and \"..\" are not allowed";
    if (is_dot_git(segment))
      return "nothing inside .git can be checked out";
  }
  if (path.find(':') != std::string_view::npos)
    return "\":\" is not allowed: on Windows it names a stream of the file, not a file";
  if (has_format_character(path))
    return "invisible characters (a zero-width space, a direction mark…) are not allowed: the "
           "name would look like another";
  for (auto segment : segments_of(path))
    if (const char* fault = windows_name_fault(segment))
      return fault;
  return nullptr;
}

} // namespace

Result<void> validate_repo_path(std::string_view path) {
  if (const char* fault = path_fault(path))
    // As a JSON string: a path holding a line feed or a NUL is still one readable line.
    return CoreError::config(
        fmt::format("invalid path {}: {}", dump_json(Json(std::string(path))), fault));
  return {};
}

std::string normal_repo_path(std::string_view path) {
  if (path.starts_with('/'))
    return std::string(path);
  std::vector<std::string_view> kept;
  for (auto segment : segments_of(path)) {
    if (segment.empty() || segment == ".")
      continue;
    if (segment == "..") {
      if (kept.empty())
        return std::string(path);
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty())
    return std::string(path);
  std::string normal;
  for (auto segment : kept) {
    if (!normal.empty())
      normal += '/';
    normal += segment;
  }
  return normal;
}

bool has_parent_segment(std::string_view path) {
  return std::ranges::any_of(segments_of(path), [](auto segment) { return segment == ".."; });
}

} // namespace brindle
