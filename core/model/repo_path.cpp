#include "core/model/repo_path.hpp"

#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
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
