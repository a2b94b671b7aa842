#include "daemon/api/log_tail.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

std::string read_log_tail(const std::filesystem::path& file, std::size_t count) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // The log is never rotated, so only its end is read: chunks from the back until `count` line
  // ends precede the last line (or the file's start is reached). "\n" is ASCII, so decoding from
  // just after one gives the same text as decoding the whole file.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string tail;
  std::uint64_t start = size;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, start));
    if (take == 0)
      break;
    std::string chunk(take, '\0');
    if (!read_at(fd, start - take, take, chunk.data())) {
      ::close(fd);
      return {};
    }
    start -= take;
    tail.insert(0, chunk);
    // A final "\n" ends the last line rather than starting an empty one.
    auto body = std::string_view(tail);
    if (start + tail.size() == size && !body.empty() && body.back() == '\n')
      body.remove_suffix(1);
    if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) >= count)
      break;
  }
  ::close(fd);

  auto text = sanitize_utf8(tail);
  auto lines = split_lines(text);
  // The first line may be cut when reading stopped inside the file: drop surplus from the front.
  std::size_t skip = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (i > skip)
      joined += '\n';
    joined += lines[i];
  }
  return joined;
}

} // namespace brindle::daemon::api
