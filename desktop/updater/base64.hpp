#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace brindle::desktop {

// Standard Base64 with padding, strictly: no white space, no missing padding.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

} // namespace brindle::desktop
