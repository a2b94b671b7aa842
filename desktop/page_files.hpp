#pragma once

#include <cstdint>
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

struct PageKeyDisplacement {
  std::uint32_t d1 = 0, d2 = 0;
};

// A minimal perfect hash over the keys, made at build time: one hash of the key picks a bucket
// and, with the bucket's displacement, the one record the key can be; one comparison decides.
struct PageFilesTable {
  std::span<const PageFileRecord> records; // in key order
  std::span<const std::uint16_t> slots;    // slot -> record index, as many slots as records
  std::span<const PageKeyDisplacement> displacements; // per bucket
  std::uint64_t seed;
  // "'sha256-…'" of each script file, by key in byte order.
  std::span<const std::string_view> script_hashes;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// FNV-1a over the key, then mixed with the seed so that every bit of the result depends on both.
constexpr std::uint64_t page_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return mix64(h ^ mix64(seed));
}

struct PageKeyPlace {
  std::size_t bucket;
  std::uint32_t f1, f2;
};
constexpr PageKeyPlace page_key_place(std::uint64_t hash, std::size_t buckets) {
  return {static_cast<std::size_t>((hash >> 32) % buckets), static_cast<std::uint32_t>(hash),
          static_cast<std::uint32_t>(mix64(hash))};
}
constexpr std::size_t page_key_slot(const PageKeyPlace& place, PageKeyDisplacement d,
                                    std::size_t slots) {
  return static_cast<std::size_t>(
      (std::uint64_t{place.f1} + std::uint64_t{d.d1} * place.f2 + d.d2) % slots);
}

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
