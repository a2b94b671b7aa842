/*
 * Answers requests for the built page from a table in memory. A request path becomes a key, the
 * key finds its record by binary search, and the record's brotli stream is unpacked into a new
 * string. The content type is worked out from the key's extension alone, without looking at the
 * bytes. No state is kept between calls, so asking for the same file twice decompresses it twice.
 */
#include "desktop/page/page_files.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <cstdint>

namespace brindle::desktop {

std::optional<std::string> page_file(const PageFilesTable& table, std::string_view key) {
  // A missing key lands on its next greater neighbour or on the end, so both cases are ruled out
  // before the record is used.
  const auto record =
      std::lower_bound(table.records.begin(), table.records.end(), key,
                       [](const PageFileRecord& r, std::string_view k) { return r.key < k; });
  if (record == table.records.end() || record->key != key)
    return std::nullopt;
  const auto body = record->body;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state)
    return std::nullopt;
  // The compressed size is only a first guess at the output size; the loop grows the buffer when
  // it proves too small.
  std::string out(body.size(), '\0');
  std::size_t avail_in = body.size();
  const std::uint8_t* next_in = body.data();
  std::size_t produced = 0;
  BrotliDecoderResult rc;
  for (;;) {
    std::size_t avail_out = out.size() - produced;
    // Worked out anew in each round, because the resize below may move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    // All input is given at once, so a truncated stream stops here asking for more input and is
    // then rejected as not successful.
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      break;
    // 100 bytes grow to 264, then to 592; the added 64 lets even an empty buffer grow.
    out.resize(out.size() * 2 + 64);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end count as a broken record.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return std::nullopt;
  out.resize(produced);
  return out;
}

std::span<const std::string_view> page_script_hashes(const PageFilesTable& table,
                                                     std::string_view /*host_page*/) {
  return table.script_hashes;
}

std::string page_key_for_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/")
    return "/index.html";
  if (request_path[0] == '/')
    return std::string(request_path);
  return "/" + std::string(request_path);
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot counts only in the last path segment: "/v1.2/readme" has no extension and gets the
  // fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = key.substr(dot);
    for (const auto& [e, type] : types)
      if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
            // Only the key's letter is lowered, so ".PNG" matches ".png" while the table's entries
            // must stay in lower case.
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          }))
        return type;
  }
  return "application/octet-stream";
}

} // namespace brindle::desktop
