#include "daemon/api/log_tail.hpp"

#include "core/util/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brindle::daemon::api {

namespace {

// Reads `length` bytes at `offset`; false on any failure.
bool read_at(int fd, std::uint64_t offset, std::size_t length, char* out) {
  while (length > 0) {
    auto n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

struct Tail {
  std::string bytes; // the last lines as they are in the file, with their line ends
  std::size_t lines = 0;
};

// The last `count` lines of a file, read in chunks from its end: only as much of the file is read,
// and each byte is looked at once, however large the file. None when the file cannot be read.
std::optional<Tail> read_tail(const std::filesystem::path& file, std::size_t count) {
  if (count == 0)
    return Tail{};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A line end at the very end of the file ends the last line rather than starting an empty one:
  // only the line ends before it separate lines.
  std::uint64_t scan_end = size;
  std::vector<std::string> chunks; // from the file's end backwards
  std::uint64_t start = size;      // the file offset the kept text begins at
  std::size_t found = 0;
  constexpr std::size_t chunk_bytes = 64 * 1024;
  bool complete = false;
  while (start > 0 && !complete) {
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, start));
    std::string chunk(take, '\0');
    if (!read_at(fd, start - take, take, chunk.data())) {
      ::close(fd);
      return std::nullopt;
    }
    const std::uint64_t chunk_start = start - take;
    if (chunk_start + take == size && chunk.back() == '\n')
      scan_end = size - 1;
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(take, scan_end - chunk_start));
    std::size_t cut = 0; // where in this chunk the kept text begins
    while (length > 0) {
      auto* nl = static_cast<const char*>(::memrchr(chunk.data(), '\n', length));
      if (nl == nullptr)
        break;
      length = static_cast<std::size_t>(nl - chunk.data());
      if (++found == count) {
        cut = length + 1;
        complete = true;
        break;
      }
    }
    start = chunk_start + cut;
    chunk.erase(0, cut);
    chunks.push_back(std::move(chunk));
  }
  ::close(fd);

  Tail tail;
  tail.bytes.reserve(static_cast<std::size_t>(size - start));
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
    tail.bytes += *it;
  tail.lines = complete ? count : (size == 0 ? 0 : found + 1);
  return tail;
}

} // namespace

std::string read_log_tail(const std::filesystem::path& file, std::size_t count) {
  auto current = read_tail(file, count);
  if (!current)
    return {};
  std::string text;
  if (current->lines < count) {
    // Just after a rotation the current file is short: the lines before it are in the old one.
    auto older_file = file;
    older_file += ".1";
    if (auto older = read_tail(older_file, count - current->lines)) {
      text = std::move(older->bytes);
      if (!text.empty() && text.back() != '\n')
        text += '\n';
    }
  }
  text += current->bytes;

  // "\n" is ASCII, so decoding from just after one gives the same text as decoding the whole file.
  auto clean = sanitize_utf8(text);
  std::string joined;
  joined.reserve(clean.size());
  for (auto line : split_lines(clean)) {
    joined += line;
    joined += '\n';
  }
  if (!joined.empty())
    joined.pop_back();
  return joined;
}

} // namespace brindle::daemon::api
