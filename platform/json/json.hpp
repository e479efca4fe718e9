// Strict JSON reading. Every document that comes from outside (exchange
// frames, REST replies, our own files) is read through this one layer so the
// rules are the same everywhere:
//
//   - the text is one JSON value with nothing but white space around it, valid
//     UTF-8, nested no deeper than the parser's limit;
//   - keys a reader does not name are skipped;
//   - a named key given twice, a missing required key, or a value of the wrong
//     JSON type makes the whole document unreadable;
//   - optional keys may be missing or null.
//
// Reading is a view over a reusable parser: values, objects, arrays and string
// views stay valid until the same Parser parses again or is destroyed. Keep
// one Parser per feed or per thread; a Parser is not shared between threads.
//
// Records are read declaratively, in one pass over an object's members:
//
//   struct BookTicker { std::string_view s, b, a; };
//   platform::rt::Result<void> read_value(json::Value v, BookTicker& t) {
//     return v.read_object(json::required("s", t.s), json::required("b", t.b),
//                          json::required("a", t.a));
//   }
//   ...
//   json::Parser parser;
//   auto root = parser.parse(frame);
//   std::optional<std::int64_t> time_ms;
//   std::optional<BookTicker> result;
//   auto ok = root->read_object(json::optional("time_ms", time_ms),
//                               json::optional("result", result));
//
// A slot's C++ type decides the JSON type it accepts: std::string_view and
// std::string take a string, bool takes true/false, an integer type takes a
// JSON integer (no fraction, no exponent) within that type's range, double
// takes any number, Value takes anything, Object/Array take that kind,
// std::vector<T> takes an array of T, std::optional<T> takes null or T. A
// reader for its own record type declares `read_value(Value, T&)` in the
// record's namespace and the slot finds it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/error.hpp"

namespace platform::json {

using platform::rt::Result;

class Value;
class Object;
class Array;

// The kinds a value can have. Integer is a number written without fraction or
// exponent that fits 64 bits (signed, or unsigned above the signed range);
// Float is every other number.
enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// "null", "a boolean", "an integer", "a number with a fraction or exponent",
// "a string", "an array", "an object": for error messages.
std::string_view kind_name(Kind kind);

// Arrays and objects nested deeper than this make a document unreadable,
// unless the parser is given another limit.
inline constexpr std::size_t default_max_depth = 128;

namespace detail {
// A view into a parsed document: the bytes of the underlying library's
// element, copied in and out by the implementation so this header stays
// light. Every view is two machine words.
struct alignas(8) Raw {
  unsigned char bytes[16] = {};
};
}  // namespace detail

class Value {
 public:
  Value() = default;  // an empty view; only assign to it

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  Result<bool> boolean() const;
  Result<std::string_view> string() const;
  // Any JSON number, integers included, as a double.
  Result<double> number() const;
  // A JSON integer within [min, max]; a fraction, an exponent or a value out
  // of range fails.
  Result<std::int64_t> integer_in(std::int64_t min, std::int64_t max) const;
  Result<std::uint64_t> u64() const;
  Result<std::int64_t> i64() const;
  Result<Object> object() const;
  Result<Array> array() const;

  // The value read into a slot type, as a field would read it.
  template <class T>
  Result<T> as() const;

  // Shorthand for object() followed by Object::read.
  template <class... Fields>
  Result<void> read_object(const Fields&... fields) const;

 private:
  friend struct Access;
  detail::Raw raw_;
};

// A member of an object, in document order.
struct Member {
  std::string_view key;
  Value value;
};

class Object {
 public:
  class Iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    Member operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const;

   private:
    friend struct Access;
    detail::Raw raw_;
  };

  Object() = default;

  std::size_t size() const;  // members, duplicates included
  bool empty() const { return size() == 0; }
  Iterator begin() const;
  Iterator end() const;

  // One pass over the members: each named key's value goes into its slot,
  // other keys are skipped. Fails on a named key given twice, a missing
  // required key, or a value its slot does not accept; the message names the
  // key ("\"b\": expected a string, found an integer"). On failure the slots
  // may be partly filled.
  template <class... Fields>
  Result<void> read(const Fields&... fields) const;

 private:
  friend struct Access;
  detail::Raw raw_;
};

class Array {
 public:
  class Iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    Value operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const;

   private:
    friend struct Access;
    detail::Raw raw_;
  };

  Array() = default;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Iterator begin() const;
  Iterator end() const;

 private:
  friend struct Access;
  detail::Raw raw_;
};

// A reusable parser. The memory it grows to (the largest document so far) is
// kept for the next parse, so a feed parses frame after frame without
// allocating.
class Parser {
 public:
  // max_depth: how deep arrays and objects may nest; [] is depth 1, [[]] is 2.
  explicit Parser(std::size_t max_depth = default_max_depth);
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The root value of the text; the text itself need not outlive the call.
  // Fails on invalid JSON, invalid UTF-8, anything but white space after the
  // value, or nesting beyond the limit.
  Result<Value> parse(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- slots ---------------------------------------------------------------

// Reading one value into one C++ object. These are the built-in slot types;
// a record type adds its own overload in its namespace.
Result<void> read_value(Value v, Value& out);
Result<void> read_value(Value v, Object& out);
Result<void> read_value(Value v, Array& out);
Result<void> read_value(Value v, bool& out);
Result<void> read_value(Value v, std::string_view& out);
Result<void> read_value(Value v, std::string& out);
Result<void> read_value(Value v, double& out);

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Result<void> read_value(Value v, T& out);
template <class T>
Result<void> read_value(Value v, std::optional<T>& out);
template <class T>
Result<void> read_value(Value v, std::vector<T>& out);

namespace detail {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One named key of a read: where its value goes and how it is converted.
struct Slot {
  std::string_view key;
  Presence presence;
  void* target;
  Result<void> (*decode)(Value, void*);
  void (*clear)(void*);  // Optional only: a missing key leaves no value
};

Result<void> read_members(const Object& object, std::span<const Slot> slots);

// An error of one element, located: "[3]: ...".
platform::rt::Error at_index(std::size_t index, platform::rt::Error error);

template <class T>
Result<void> decode(Value v, void* target) {
  return read_value(v, *static_cast<T*>(target));
}
template <class T>
void clear(void* target) {
  static_cast<std::optional<T>*>(target)->reset();
}

}  // namespace detail

template <class T>
struct Field {
  std::string_view key;
  detail::Presence presence;
  T* target;
  void (*clear)(void*) = nullptr;

  detail::Slot slot() const { return {key, presence, target, &detail::decode<T>, clear}; }
};

// The key must be present; its value must suit the slot (null only suits a
// Value or std::optional slot).
template <class T>
Field<T> required(std::string_view key, T& slot) {
  return {key, detail::Presence::Required, &slot};
}

// The key may be missing or null: the slot is then empty.
template <class T>
Field<std::optional<T>> optional(std::string_view key, std::optional<T>& slot) {
  return {key, detail::Presence::Optional, &slot, &detail::clear<T>};
}

// The key may be missing: the slot then keeps the value it had. A key that is
// present must suit the slot; null does not suit a plain slot.
template <class T>
Field<T> defaulted(std::string_view key, T& slot) {
  return {key, detail::Presence::Defaulted, &slot};
}

// ---- templates -------------------------------------------------------------

template <class... Fields>
Result<void> Object::read(const Fields&... fields) const {
  static_assert(sizeof...(Fields) <= 64, "one read names at most 64 keys");
  if constexpr (sizeof...(Fields) == 0) {
    return detail::read_members(*this, {});
  } else {
    const detail::Slot slots[] = {fields.slot()...};
    return detail::read_members(*this, slots);
  }
}

template <class... Fields>
Result<void> Value::read_object(const Fields&... fields) const {
  auto object = this->object();
  if (!object) return std::unexpected(std::move(object.error()));
  return object->read(fields...);
}

template <class T>
Result<T> Value::as() const {
  T out{};
  if (auto r = read_value(*this, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Result<void> read_value(Value v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    auto r = v.integer_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<T>(*r);
  } else if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
    auto r = v.integer_in(0, static_cast<std::int64_t>(std::numeric_limits<T>::max()));
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<T>(*r);
  } else {
    auto r = v.u64();
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<T>(*r);
  }
  return {};
}

template <class T>
Result<void> read_value(Value v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto r = read_value(v, item); !r) return r;
  out = std::move(item);
  return {};
}

template <class T>
Result<void> read_value(Value v, std::vector<T>& out) {
  auto array = v.array();
  if (!array) return std::unexpected(std::move(array.error()));
  out.clear();
  out.reserve(array->size());
  std::size_t index = 0;
  for (Value element : *array) {
    T item{};
    if (auto r = read_value(element, item); !r) {
      return std::unexpected(detail::at_index(index, std::move(r.error())));
    }
    out.push_back(std::move(item));
    ++index;
  }
  return {};
}

}  // namespace platform::json
