#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brindle {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses JSON strictly: a key given twice anywhere fails with "duplicate field `{key}`" and the
// line and column, as a Json error. Positions are tracked by us (nlohmann's SAX carries none).
Result<OrderedJson> parse_json_strict(std::string_view text);

// Writes JSON without ever throwing on invalid UTF-8: bad bytes become U+FFFD.
// indent < 0: compact; otherwise that many spaces per level.
std::string dump_json(const OrderedJson& value, int indent = -1);
std::string dump_json(const Json& value, int indent = -1);

} // namespace brindle
