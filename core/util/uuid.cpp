/*
 * Creates, parses, prints and hashes 16-byte identifiers. Uuid::parse picks the accepted form by
 * length alone and strips any wrapping, so that parse_digits sees just the 32 or 36 characters it
 * indexes without bounds checks.
 */
#include "core/util/uuid.hpp"

#include "core/util/text.hpp"

#include <cstdlib>
#include <cstring>
#include <sodium.h>

namespace brindle {

namespace {

// Reads 32 hex digits, skipping a "-" exactly at the hyphen positions when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      // The bytes at these four indexes follow a hyphen, which gives the 8-4-4-4-12 grouping.
      if (text[pos] != '-')
        return std::nullopt;
      ++pos;
    }
    int hi = hex_digit_value(text[pos]);
    int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    id.bytes[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

} // namespace

void random_bytes(void* out, std::size_t size) {
  // sodium_init is idempotent and thread-safe; without a random source nothing here can work.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    std::abort();
  randombytes_buf(out, size);
}

Uuid Uuid::random_v4() {
  Uuid id;
  random_bytes(id.bytes.data(), id.bytes.size());
  // The high four bits become the version, 4, and the low four stay random: 0xAB turns into 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
  case 32:
    return parse_digits(text, false);
  case 36:
    return parse_digits(text, true);
  case 38:
    if (text.front() != '{' || text.back() != '}')
      return std::nullopt;
    return parse_digits(text.substr(1, 36), true);
  case 45:
    if (!text.starts_with("urn:uuid:"))
      return std::nullopt;
    return parse_digits(text.substr(9), true);
  default:
    return std::nullopt;
  }
}

// Writes exactly text_size characters and no terminating null.
void Uuid::write_text(char* out) const {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      *out++ = '-';
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 0x0f];
  }
}

std::string Uuid::to_string() const {
  std::string out(text_size, '\0');
  write_text(out.data());
  return out;
}

} // namespace brindle

std::size_t std::hash<brindle::Uuid>::operator()(const brindle::Uuid& id) const noexcept {
  // The bytes are random already; folding them is as good as any mixing.
  std::uint64_t a, b;
  // memcpy reads the halves in the machine's byte order, so hashes may differ between platforms
  // and should not be stored.
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half keeps ids with two equal halves from all cancelling to zero in the xor.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
