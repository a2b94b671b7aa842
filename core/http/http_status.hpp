#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindle {

// The registered reason phrase of a status code, or empty when it has none. Our own table:
// HTTP/2 answers carry no phrase, so the server's text cannot be used.
std::string_view reason_phrase(std::uint16_t status);

// "400 Bad Request", or "599 <unknown status code>" for a code without a registered phrase.
std::string status_with_reason(std::uint16_t status);

} // namespace brindle
