#pragma once

#include "core/util/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The browser-standard application/x-www-form-urlencoded form: ASCII letters, digits and "*-._"
// stay, a blank becomes "+", every other byte is "%" and two upper-case hex digits. Neither curl's
// escaping nor Boost.URL produce exactly this, and the OAuth server compares the bodies we send
// with what a browser would send, so every query and form body goes through here.
namespace brindle {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string form_urlencode(std::string_view text);
// "k=v&k=v" in the given order.
std::string form_urlencode_pairs(const FormPairs& pairs);

// One piece of form-encoded text as it stands, not yet decoded.
using EncodedFormPair = NamedItem;
// The pieces between the "&"s of form-encoded text (a query), in order, empty ones left out.
std::vector<EncodedFormPair> split_form_pairs(std::string_view text);

// The reverse for one value: "+" is a blank, "%" with two hex digits (either case) is that byte,
// any other "%" stays as it is; invalid UTF-8 in the result becomes U+FFFD.
std::string form_urldecode(std::string_view encoded);

// One segment of a URL path: everything but the unreserved characters is percent-encoded, and a
// segment of only dots is encoded whole, so no outside name can add, remove or climb segments.
std::string encode_path_segment(std::string_view segment);

} // namespace brindle
