#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The built page, stored in the program as brotli streams in a table generated at build time.
namespace brindle::desktop {

struct PageFileRecord {
  std::string_view key;                // "/" + the path inside the built page folder
  std::span<const unsigned char> body; // one brotli stream
};

// The generator emits the records sorted by key in byte order, so a lookup is a binary search.
struct PageFilesTable {
  std::span<const PageFileRecord> records;
  // "'sha256-…'" of each script file, by key in byte order.
  std::span<const std::string_view> script_hashes;
};

// The page built into this program.
const PageFilesTable& embedded_page_files();

// The file's uncompressed bytes in a new buffer; none for an unknown key (exact text) or a
// stream that does not decompress.
std::optional<std::string> page_file(const PageFilesTable& table, std::string_view key);

// The script hashes for a host page: every script file's; there are no per-page ones.
std::span<const std::string_view> page_script_hashes(const PageFilesTable& table,
                                                     std::string_view host_page);

// The key a request path of our own origin is served from: the bare origin is "/index.html".
std::string page_key_for_path(std::string_view request_path);

// The MIME type a file is served with, from its extension.
std::string_view content_type_for(std::string_view key);

} // namespace brindle::desktop
