/*
 * Two overloads hand nlohmann's dump the same arguments, so key-sorted and insertion-ordered
 * values get identical formatting and error handling.
 */
#include "core/util/json_write.hpp"

namespace brindle {

std::string dump_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

} // namespace brindle
