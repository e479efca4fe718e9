// The parsed document as the library's own tree, for the few readers on the
// hot path (the exchange feeds' frame parsers) that walk a message inline
// instead of through the slots of json.hpp. The document is the very one
// Parser::parse built, so what is valid JSON is decided exactly as for every
// other reader; a reader here applies the slot rules itself, with the helpers
// below doing it the way Object::read does:
//
//   - walk_members: one pass over an object's members, each named key at
//     most once, other keys skipped whatever their value;
//   - string_of / optional_string_of / string_or_null_of / optional_i64_of:
//     the JSON type a std::string_view, std::optional<std::string_view> or
//     std::optional<std::int64_t> slot accepts, and nothing else;
//   - optional_record_of: null or an object read by the caller;
//   - required_strings_of: a record of required strings.
//
// Everything here is inline so a parser's walk compiles into one function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include <simdjson.h>

#include "platform/json/json.hpp"

namespace platform::json {

namespace dom = simdjson::dom;

// The views carry the library's own small, trivially copyable handles as raw
// bytes; this is the one place that turns them back.
struct Access {
  template <class Handle>
  static detail::Raw wrap(const Handle& handle) {
    static_assert(std::is_trivially_copyable_v<Handle> && sizeof(Handle) <= sizeof(detail::Raw));
    detail::Raw raw;
    std::memcpy(raw.bytes, &handle, sizeof(Handle));
    return raw;
  }
  template <class Handle>
  static Handle unwrap(const detail::Raw& raw) {
    Handle handle;
    std::memcpy(static_cast<void*>(&handle), raw.bytes, sizeof(Handle));
    return handle;
  }

  static Value value(dom::element e) {
    Value v;
    v.raw_ = wrap(e);
    return v;
  }
  static dom::element element(const Value& v) { return unwrap<dom::element>(v.raw_); }

  static Object object(dom::object o) {
    Object out;
    out.raw_ = wrap(o);
    return out;
  }
  static dom::object object(const Object& o) { return unwrap<dom::object>(o.raw_); }

  static Array array(dom::array a) {
    Array out;
    out.raw_ = wrap(a);
    return out;
  }
  static dom::array array(const Array& a) { return unwrap<dom::array>(a.raw_); }

  static Object::Iterator member_iterator(dom::object::iterator it) {
    Object::Iterator out;
    out.raw_ = wrap(it);
    return out;
  }
  static dom::object::iterator member_iterator(const Object::Iterator& it) {
    return unwrap<dom::object::iterator>(it.raw_);
  }
  static void set(Object::Iterator& it, dom::object::iterator raw) { it.raw_ = wrap(raw); }

  static Array::Iterator element_iterator(dom::array::iterator it) {
    Array::Iterator out;
    out.raw_ = wrap(it);
    return out;
  }
  static dom::array::iterator element_iterator(const Array::Iterator& it) {
    return unwrap<dom::array::iterator>(it.raw_);
  }
  static void set(Array::Iterator& it, dom::array::iterator raw) { it.raw_ = wrap(raw); }
};

// The library's element behind a view of a parsed document.
inline dom::element element_of(Value v) { return Access::element(v); }

// The text parsed as one JSON object; nothing when it is not valid JSON (by
// Parser::parse's rules) or not an object. Valid until the parser parses
// again.
inline std::optional<dom::object> parse_object(Parser& parser, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  dom::object object;
  if (element_of(*root).get_object().get(object)) return std::nullopt;
  return object;
}

namespace detail {
// Most keys of a message differ from a named one in length or first byte;
// testing those inline spares a library compare per pair.
inline bool same_key(std::string_view key, std::string_view named) {
  if (key.size() != named.size()) return false;
  if (key.empty()) return true;
  if (key[0] != named[0]) return false;
  return std::memcmp(key.data() + 1, named.data() + 1, key.size() - 1) == 0;
}
}  // namespace detail

// One pass over an object's members, as Object::read makes it: a member whose
// key is keys[i] goes to on_member(i, value), which returns false to refuse
// the value; every other member is skipped. False on a named key given twice
// or a refused value. Bit i of `seen` tells whether keys[i] came, so the
// caller decides what a missing key means.
template <std::size_t N, class OnMember>
bool walk_members(dom::object object, const std::array<std::string_view, N>& keys, std::uint64_t& seen,
                  OnMember&& on_member) {
  static_assert(N <= 64, "one walk names at most 64 keys");
  seen = 0;
  for (const dom::key_value_pair member : object) {
    const std::string_view key = member.key;
    for (std::size_t i = 0; i < N; ++i) {
      if (!detail::same_key(key, keys[i])) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return false;
      seen |= bit;
      if (!on_member(i, member.value)) return false;
      break;
    }
  }
  return true;
}

// A string, as a std::string_view slot takes it.
inline bool string_of(dom::element e, std::string_view& out) { return !e.get_string().get(out); }

// An object of required strings: out[i] is the string under keys[i]. False
// when a key is missing or twice, or its value is not a string; other keys
// are skipped.
template <std::size_t N>
bool required_strings_of(dom::object object, const std::array<std::string_view, N>& keys,
                         std::array<std::string_view, N>& out) {
  std::uint64_t seen = 0;
  const bool ok = walk_members(object, keys, seen,
                               [&](std::size_t key, dom::element value) { return string_of(value, out[key]); });
  constexpr std::uint64_t all = N == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << N) - 1;
  return ok && seen == all;
}

// null (empty) or a string, as a std::optional<std::string_view> slot takes it.
inline bool optional_string_of(dom::element e, std::optional<std::string_view>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (e.get_string().get(text)) return false;
  out.emplace(text);
  return true;
}

// null or a string, as an optional string slot takes it, for a reader to
// which a missing, null or empty value all mean "none": null leaves `out`
// untouched.
inline bool string_or_null_of(dom::element e, std::string_view& out) {
  return e.is_null() || !e.get_string().get(out);
}

// null (empty) or an object that read(object, record) accepts, as a
// std::optional<Record> slot takes it.
template <class Record, class Read>
bool optional_record_of(dom::element e, std::optional<Record>& out, Read&& read) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  dom::object object;
  if (e.get_object().get(object)) return false;
  return read(object, out.emplace());
}

// null (empty) or a JSON integer within 64 signed bits, as a
// std::optional<std::int64_t> slot takes it: no fraction, no exponent.
inline bool optional_i64_of(dom::element e, std::optional<std::int64_t>& out) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: out.reset(); return true;
    case dom::element_type::INT64: out = e.get_int64().value_unsafe(); return true;
    default: return false;  // an integer above the signed range is stored as UINT64
  }
}

}  // namespace platform::json
