#include "tests/support/temp_dir.hpp"

#include "tests/support/scratch.hpp"

#include <cstdlib>
#include <stdexcept>

namespace brindle::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  auto pattern = (fs::temp_directory_path() / "brindle-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a folder in " + fs::temp_directory_path().string());
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec)
    return;
  // A folder a test made unreadable or read-only keeps its entries: give every folder back to
  // its owner, each before it is entered, and try once more. Links are not followed.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(path_, walk); !walk && it != fs::end(it);
       it.increment(walk))
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  fs::path file = path_ / rel;
  write_file(file, content);
  return file;
}

} // namespace brindle::test
