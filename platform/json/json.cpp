/*
 * Puts the reader's views and parser on top of simdjson's DOM. Parser::parse turns text into a
 * root Value that points into the parser's own document, and Access converts between the opaque
 * views and the library's types. From there the Value accessors check the stored type and either
 * return the content or an error naming what was found. Record reads go through read_members,
 * which walks an object once and calls back into the read_value overloads, so errors gain a key or
 * index at each level on the way out.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>

#include "platform/json/dom.hpp"

namespace platform::json {

using platform::rt::Error;
using platform::rt::fail;

// The phrases carry their article so they fit straight into "expected ..., found ...". The return
// after the switch is reached only by a value outside the enumerators.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Float: return "a number with a fraction or exponent";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

namespace {

std::unexpected<Error> wrong_kind(std::string_view expected, Kind found) {
  return fail(fmt::format("expected {}, found {}", expected, kind_name(found)));
}

}  // namespace

// ---- Value -----------------------------------------------------------------

Kind Value::kind() const {
  switch (Access::element(*this).type()) {
    case dom::element_type::NULL_VALUE: return Kind::Null;
    case dom::element_type::BOOL: return Kind::Bool;
    // Both library integer types become one Kind, so the accessors look at the element type again
    // to tell them apart.
    case dom::element_type::INT64:
    case dom::element_type::UINT64: return Kind::Integer;
    case dom::element_type::DOUBLE: return Kind::Float;
    case dom::element_type::STRING: return Kind::String;
    case dom::element_type::ARRAY: return Kind::Array;
    case dom::element_type::OBJECT: return Kind::Object;
  }
  return Kind::Null;
}

Result<bool> Value::boolean() const {
  bool out = false;
  // get() yields an error code that is true on failure, so kind() is worked out only for the
  // message.
  if (Access::element(*this).get_bool().get(out)) return wrong_kind("a boolean", kind());
  return out;
}

Result<std::string_view> Value::string() const {
  std::string_view out;
  if (Access::element(*this).get_string().get(out)) return wrong_kind("a string", kind());
  return out;
}

Result<double> Value::number() const {
  const dom::element e = Access::element(*this);
  switch (e.type()) {
    // value_unsafe skips the library's type check, which the case label has already made. Integers
    // beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case dom::element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case dom::element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return e.get_double().value_unsafe();
    default: return wrong_kind("a number", kind());
  }
}

Result<std::int64_t> Value::integer_in(std::int64_t min, std::int64_t max) const {
  const dom::element e = Access::element(*this);
  // Generic because the offending item may be a signed number, an unsigned number or the name of a
  // kind.
  const auto range = [&](auto found) {
    return fail(fmt::format("expected an integer from {} to {}, found {}", min, max, found));
  };
  switch (e.type()) {
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < min || v > max) return range(v);
      return v;
    }
    case dom::element_type::UINT64:  // only stored above the signed range
      // Such a value is at least 9223372036854775808, above any max an int64 can hold, so it fails
      // without a comparison.
      return range(e.get_uint64().value_unsafe());
    default:
      // Even 1.0 ends here, because the library stores it as a double: the message then says
      // "found a number with a fraction or exponent".
      return range(kind_name(kind()));
  }
}

Result<std::int64_t> Value::i64() const {
  return integer_in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Accepts both stored forms: 5 is held as INT64 and cast, 9223372036854775808 is held as UINT64
// and returned as it is, and -1 fails.
Result<std::uint64_t> Value::u64() const {
  const dom::element e = Access::element(*this);
  switch (e.type()) {
    case dom::element_type::UINT64: return e.get_uint64().value_unsafe();
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return fail(fmt::format("expected an integer from 0 to {}, found {}",
                              std::numeric_limits<std::uint64_t>::max(), v));
    }
    default:
      return fail(fmt::format("expected an integer from 0 to {}, found {}",
                              std::numeric_limits<std::uint64_t>::max(), kind_name(kind())));
  }
}

Result<Object> Value::object() const {
  dom::object out;
  if (Access::element(*this).get_object().get(out)) return wrong_kind("an object", kind());
  return Access::object(out);
}

Result<Array> Value::array() const {
  dom::array out;
  if (Access::element(*this).get_array().get(out)) return wrong_kind("an array", kind());
  return Access::array(out);
}

// ---- Object and Array ----------------------------------------------------------

std::size_t Object::size() const { return Access::object(*this).size(); }
Object::Iterator Object::begin() const { return Access::member_iterator(Access::object(*this).begin()); }
Object::Iterator Object::end() const { return Access::member_iterator(Access::object(*this).end()); }

Member Object::Iterator::operator*() const {
  const dom::object::iterator it = Access::member_iterator(*this);
  return {it.key(), Access::value(it.value())};
}
Object::Iterator& Object::Iterator::operator++() {
  // The view holds only the bytes of the library's iterator, so a copy is taken out, advanced and
  // stored back. Without the final set a loop would never move on.
  dom::object::iterator it = Access::member_iterator(*this);
  ++it;
  Access::set(*this, it);
  return *this;
}
bool Object::Iterator::operator==(const Iterator& other) const {
  return Access::member_iterator(*this) == Access::member_iterator(other);
}

// The library keeps this count in 24 bits and stops at 16777215. The vector reader uses it only to
// reserve, so longer arrays are still read in full.
std::size_t Array::size() const { return Access::array(*this).size(); }
Array::Iterator Array::begin() const { return Access::element_iterator(Access::array(*this).begin()); }
Array::Iterator Array::end() const { return Access::element_iterator(Access::array(*this).end()); }

Value Array::Iterator::operator*() const { return Access::value(*Access::element_iterator(*this)); }
Array::Iterator& Array::Iterator::operator++() {
  dom::array::iterator it = Access::element_iterator(*this);
  ++it;
  Access::set(*this, it);
  return *this;
}
bool Array::Iterator::operator==(const Iterator& other) const {
  return Access::element_iterator(*this) == Access::element_iterator(other);
}

// ---- reading members ---------------------------------------------------------

namespace detail {

// Bit i of seen records that slots[i] got its value, which is why a read is limited to 64 slots.
// With slots s, b, a and the members b, x, s, seen goes from 010 to 011 in binary, x matches
// nothing, and the second loop reports "a" as missing. If two slots name the same key, the first
// takes the value and the second counts as missing.
Result<void> read_members(const Object& object, std::span<const Slot> slots) {
  std::uint64_t seen = 0;
  for (const dom::key_value_pair member : Access::object(object)) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      // Most keys of a message differ from a named one in length or in the
      // first byte; checking those first skips a library compare per pair.
      if (slot.key.size() != member.key.size() || (!slot.key.empty() && slot.key[0] != member.key[0]) ||
          slot.key != member.key) {
        continue;
      }
      // The 64-bit one matters: shifting a plain int would be too narrow for the later slots.
      const std::uint64_t bit = std::uint64_t{1} << i;
      // Checked before decoding, so a repeated key never overwrites the first value. Repeated keys
      // that no slot names go unnoticed.
      if (seen & bit) return fail(fmt::format("duplicate key \"{}\"", slot.key));
      seen |= bit;
      if (auto r = slot.decode(Access::value(member.value), slot.target); !r) {
        Error& e = r.error();
        // Each enclosing read adds its key in front, so a nested failure reads like a path:
        // "result": "b": expected a string, found an integer.
        e.message = fmt::format("\"{}\": {}", slot.key, e.message);
        return r;
      }
      break;
    }
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    switch (slots[i].presence) {
      case Presence::Required: return fail(fmt::format("missing key \"{}\"", slots[i].key));
      // Resets the target so that a record reused between messages does not keep the previous
      // one's value. A key present with null is emptied by its decode function instead.
      case Presence::Optional: slots[i].clear(slots[i].target); break;
      case Presence::Defaulted: break;
    }
  }
  return {};
}

// Called by the vector reader; with the key added by read_members a message becomes "bids": [3]:
// expected a string, found null.
Error at_index(std::size_t index, Error error) {
  error.message = fmt::format("[{}]: {}", index, error.message);
  return error;
}

}  // namespace detail

Result<void> read_value(Value v, Value& out) {
  out = v;
  return {};
}

// Like the overloads below, assigns out only on success, so a failed read leaves the old value
// there.
Result<void> read_value(Value v, Object& out) {
  auto r = v.object();
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

Result<void> read_value(Value v, Array& out) {
  auto r = v.array();
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

Result<void> read_value(Value v, bool& out) {
  auto r = v.boolean();
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

Result<void> read_value(Value v, std::string_view& out) {
  auto r = v.string();
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

// Copies the characters, so the result survives the next parse, unlike the string_view overload's.
Result<void> read_value(Value v, std::string& out) {
  auto r = v.string();
  if (!r) return std::unexpected(std::move(r.error()));
  out.assign(*r);
  return {};
}

Result<void> read_value(Value v, double& out) {
  auto r = v.number();
  if (!r) return std::unexpected(std::move(r.error()));
  out = *r;
  return {};
}

// ---- Parser --------------------------------------------------------------------

namespace {

// The library refuses integers beyond 64 bits, but they are valid JSON and
// other writers produce them (a JavaScript number of 1e20 is written as 21
// digits). Giving such a literal an exponent makes it a double, which is how
// it would be read anyway. Returns nothing when no literal needed it.
std::optional<std::string> widen_big_integers(std::string_view text) {
  const auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::string out;
  // Everything before this offset is already in out. It stays 0 until a literal is rewritten,
  // which is how the end of the function knows that nothing changed.
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so \" does not end the string. Digits inside strings
      // must stay untouched.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i + (c == '-' ? 1 : 0);
    const std::size_t digits_start = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - digits_start;
    const bool plain_integer =
        end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    // Skips the whole number, so digits after a point or in an exponent are not taken for an
    // integer of their own. A lone minus sign is left for the library to refuse.
    if (!plain_integer || digits == 0) {
      while (end < text.size() && is_number_char(text[end])) ++end;
      i = end - 1;
      continue;
    }
    // The limits are magnitudes, as the sign is not part of the digits. Between strings of equal
    // length, text order is numeric order: 18446744073709551615 stays, while 18446744073709551616
    // becomes 18446744073709551616e0.
    const std::string_view limit = c == '-' ? "9223372036854775808" : "18446744073709551615";
    const std::string_view literal = text.substr(digits_start, digits);
    const bool too_big = digits > limit.size() || (digits == limit.size() && literal > limit);
    // A leading zero is not valid JSON, so such a literal stays as it is and the second parse
    // still fails.
    if (too_big && text[digits_start] != '0') {
      // Takes along the untouched text since the last rewrite, including this literal's minus
      // sign.
      out.append(text.substr(copied, end - copied));
      out.append("e0");
      copied = end;
    }
    // Stops on the last digit because the loop's own ++i moves past it.
    i = end - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// True when arrays and objects nest deeper than max_depth. The library does
// not count an empty array or object as a level of its own ([[]] passes a
// limit that [[1]] fails), so the exact limit is checked on its tape, where
// every array and object has a start entry. A text too short to hold that
// many brackets needs no walk.
bool deeper_than(const dom::document& doc, std::size_t text_size, std::size_t max_depth) {
  // Exceeding a limit of 128 takes 129 opening and 129 closing brackets, 258 bytes, so a text of
  // up to 256 cannot do it.
  if (text_size <= 2 * max_depth) return false;
  const std::uint64_t* tape = doc.tape.get();
  constexpr std::uint64_t payload = 0x00FFFFFFFFFFFFFFull;
  // A tape entry has its type in the top byte and a payload in the other 56 bits; the payload of
  // the first entry tells where the tape ends.
  const std::size_t end = static_cast<std::size_t>(tape[0] & payload);
  std::size_t depth = 0;
  for (std::size_t i = 1; i < end;) {
    switch (static_cast<char>(tape[i] >> 56)) {
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        ++i;
        break;
      case ']':
      case '}':
        --depth;
        ++i;
        break;
      case 'l':
      case 'u':
      case 'd':  // the number takes the next entry too
        // The next entry is the raw 64-bit number. Read as an entry, its top byte could pass for a
        // bracket and upset the depth.
        i += 2;
        break;
      default:
        ++i;
    }
  }
  return false;
}

std::unexpected<Error> parse_error(simdjson::error_code code, std::size_t max_depth) {
  switch (code) {
    case simdjson::EMPTY: return fail("invalid JSON: no value in the text");
    case simdjson::UTF8_ERROR: return fail("invalid JSON: the text is not valid UTF-8");
    case simdjson::DEPTH_ERROR:
      return fail(fmt::format("invalid JSON: arrays and objects nested deeper than {} levels", max_depth));
    case simdjson::NUMBER_ERROR: return fail("invalid JSON: a number is malformed or out of range");
    case simdjson::TAPE_ERROR:
      return fail("invalid JSON: the structure is broken or text follows the value");
    default: return fail(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
}

}  // namespace

struct Parser::Impl {
  dom::parser parser;
  std::size_t max_depth;
  // Set once the library's buffers exist. Allocation waits for the first parse, where a failure
  // can be returned, and a failed attempt is repeated by the next call.
  bool allocated = false;
};

Parser::Parser(std::size_t max_depth) : impl_(std::make_unique<Impl>()) { impl_->max_depth = max_depth; }
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Parser has
// no Impl and parse does not check for that, so it may only be assigned to or destroyed.
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Result<Value> Parser::parse(std::string_view text) {
  Impl& impl = *impl_;
  if (!impl.allocated) {
    // The library counts the document itself as a level and skips empty
    // arrays and objects; its limit is one looser than ours on each account
    // and deeper_than has the last word.
    if (impl.parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, impl.max_depth + 2)) {
      return fail("invalid JSON: out of memory");
    }
    impl.allocated = true;
  }
  dom::element root;
  simdjson::error_code code = impl.parser.parse(text.data(), text.size()).get(root);
  // The extra scan is paid for only after a number error. If nothing needs widening, the first
  // error stands.
  if (code == simdjson::NUMBER_ERROR) {
    if (auto widened = widen_big_integers(text)) {
      // The widened text ends with this block, but root stays valid because the library keeps
      // strings and numbers in the parser's document.
      code = impl.parser.parse(widened->data(), widened->size()).get(root);
    }
  }
  // The tape is meaningful only after a successful parse, so a library error comes first. The
  // original size serves for widened text too, since widening adds no brackets.
  if (!code && deeper_than(impl.parser.doc, text.size(), impl.max_depth)) code = simdjson::DEPTH_ERROR;
  if (code) return parse_error(code, impl.max_depth);
  return Access::value(root);
}

}  // namespace platform::json
