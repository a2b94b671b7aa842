#pragma once

// How a type says what it is in JSON, once, beside the type (found by argument-dependent lookup);
// json_decode.hpp reads it from that description and json_write.hpp writes it:
//
//     struct RawOwner { std::string name; };
//     struct RawLock {
//       std::string id, path;
//       RawOwner owner;
//       std::optional<std::string> locked_at;
//     };
//     constexpr auto json_record(json::For<RawOwner>) {
//       return json::record("RawOwner", json::required("name", &RawOwner::name));
//     }
//     constexpr auto json_record(json::For<RawLock>) {
//       return json::record("RawLock", json::required("id", &RawLock::id),
//                           json::required("path", &RawLock::path),
//                           json::required("owner", &RawLock::owner),
//                           json::defaulted("locked_at", &RawLock::locked_at));
//     }
//
// A record is a JSON object with these keys, or a JSON array of its values in field order ("the
// array form"). Field kinds: `required` (absent: "missing field `k`"), `optional` (may be absent
// from an object; the array form must still hold it), `defaulted` (may be absent from both; the
// member keeps the value the type's default constructor gave it).
//
// An enum is written as the name of its variant:
//
//     inline auto json_variants(json::For<Color>) {
//       return json::variants<Color>("Color", {{"Red", Color::Red}, {"Green", Color::Green}});
//     }

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindle::json {

// Tag type for the ADL hooks json_record and json_variants.
template <class T> struct For {};

enum class Presence { Required, Optional, Defaulted };

template <class Owner, class M> struct Field {
  std::string_view key;
  M Owner::*member;
  Presence presence;
};

template <class Owner, class M>
constexpr Field<Owner, M> required(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Required};
}
template <class Owner, class M>
constexpr Field<Owner, M> optional(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Optional};
}
template <class Owner, class M>
constexpr Field<Owner, M> defaulted(std::string_view key, M Owner::*m) {
  return {key, m, Presence::Defaulted};
}

template <class... Fs> struct RecordDesc {
  std::string_view name; // messages say "struct {name}"
  std::tuple<Fs...> fields;
};
template <class... Fs> constexpr RecordDesc<Fs...> record(std::string_view name, Fs... fields) {
  return {name, {fields...}};
}

template <class E> struct VariantsDesc {
  std::string_view name;
  std::vector<std::pair<std::string_view, E>> variants;
};
template <class E>
VariantsDesc<E> variants(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, E>> list) {
  return {name, list};
}

// The variant name of an enum that has json_variants.
template <class E> std::string_view variant_name(E value) {
  for (const auto& [name, v] : json_variants(For<E>{}).variants)
    if (v == value)
      return name;
  return {};
}

namespace detail {

template <class T>
concept HasRecord = requires {
  json_record(For<T>{});
};
template <class T>
concept HasVariants = requires {
  json_variants(For<T>{});
};

// The library types that are read and written as JSON containers or as null.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsSet : std::false_type {};
template <class T, class C, class A> struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

} // namespace detail
} // namespace brindle::json
