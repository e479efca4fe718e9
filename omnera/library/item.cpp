// The item file: written member by member in a fixed layout, and read by a
// small reader of our own, because the messages must say where reading
// stopped (line and column) and the rules (no key twice, exact enumeration
// names, the positional form) are stricter than a general JSON reader's.
#include "omnera/library/item.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace omnera::library::mcp {
namespace {

// The index in each name table is the enumerator's numeric value: `from_name` casts the index to
// the enum and `json_name` indexes with the enum. The order here must therefore match the enum
// declarations, and each label table must run parallel to its name table.
constexpr std::array<std::string_view, 5> KIND_NAMES = {"video", "audio", "image", "blog", "social"};
constexpr std::array<std::string_view, 5> KIND_LABELS = {"Video", "Audio", "Image", "Blog post", "Social post"};
constexpr std::array<std::string_view, 7> STATUS_NAMES = {"planned", "recording", "polishing", "ready",
                                                          "queued",  "posted",    "published"};
constexpr std::array<std::string_view, 7> STATUS_LABELS = {"Planned", "Recording", "Polishing", "Ready",
                                                           "Queued",  "Posted",    "Published"};
constexpr std::array<std::string_view, 9> ROLE_NAMES = {"source", "video",    "clip", "audio", "thumbnail",
                                                        "image",  "captions", "text", "other"};

template <class Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  // The match is exact, case included: "audio" is found at index 1 and becomes the enumerator with
  // value 1, while "Audio" matches nothing.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// ---- writing ---------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Members of one object, each on its own line; the caller opens and closes
// the braces.
class ObjectWriter {
 public:
  // `indent` is the level of the members, and the closing brace goes one level further out: with
  // 1, members start after two spaces and the brace stands in the first column. The string is
  // shared with the caller, who may append to it between calls.
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  // After this the caller must append exactly one value before the next key or `close`.
  void key(std::string_view name) {
    // The comma goes in front of each member but the first, so optional members can be left out
    // without leaving a stray comma behind.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_) * 2, ' ');
    append_json_string(out_, name);
    out_ += ": ";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  void close() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_ - 1) * 2, ' ');
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

// An array of `count` elements at nesting level `indent`, each written by
// `element(i, indent + 1)`.
template <class F>
void append_array(std::string& out, std::size_t count, int indent, F element) {
  // An empty array stays on one line; the loop form would put a line break between its brackets.
  if (count == 0) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent + 1) * 2, ' ');
    element(i, indent + 1);
  }
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
  out.push_back(']');
}

// ---- reading ---------------------------------------------------------------

struct Failure {
  std::string message;
  // A count of bytes from the start, up to and including the one to blame: a bad byte at index 4
  // gives 5. `with_place` turns it into a line and a column.
  std::size_t at;
};

// Deep enough for any real file; deeper nesting in a key nobody reads would
// otherwise exhaust the stack.
constexpr int MAX_DEPTH = 128;

// A cursor over text it does not own, which must outlive it. `pos_` is the next unread byte and
// only moves forward. The reading methods either step past what they read or throw a Failure, so
// callers need no error checks between steps.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The place of a failure is the last byte the reader looked at: the one
  // it just consumed, or, for `fail_here`, the one it found in the way.
  [[noreturn]] void fail(std::string message) const { throw Failure{std::move(message), pos_}; }
  [[noreturn]] void fail_here(std::string message) const {
    // The byte in the way is still unread, hence the extra one; at the end of the text there is no
    // such byte to count.
    throw Failure{std::move(message), at_end() ? pos_ : pos_ + 1};
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Going through unsigned char keeps a 0xFF byte (255) distinct from the -1 that means the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  // The next value's first character, after white space.
  int next_value() {
    // Only white space is consumed. The caller picks a reader by the returned character, and that
    // reader still finds it in place.
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    return peek();
  }

  void expect(char c, const char* what) {
    skip_ws();
    if (peek() != c) {
      // `what` serves only this message, naming the construct that the end of the text cut short.
      if (at_end()) fail(fmt::format("EOF while parsing {}", what));
      fail_here(fmt::format("expected `{}`", c));
    }
    ++pos_;
  }

  // After a member or element: true when another one follows, false at the
  // closing bracket.
  bool more(char close) {
    // Callers deal with an empty container first, so this runs only after an element. For "[1,]"
    // the comma is consumed and the bracket behind it is refused; for "[1,,2]" this returns true
    // and the element reader fails on the second comma.
    skip_ws();
    const int c = peek();
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (peek() == close) fail_here("trailing comma");
      return true;
    }
    if (c == close) {
      ++pos_;
      return false;
    }
    if (at_end()) fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    fail_here(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }

  // ---- scalars ----

  std::string string_value() {
    // The caller must already have seen the quote with `peek` or `next_value`; it is skipped here
    // without a check.
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') break;
      // A raw line break or tab within a string is refused; it has to be written as an escape.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) fail("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': append_code_point(out, unicode_escape()); break;
        default: fail("invalid escape");
      }
    }
    // Raw bytes were copied one at a time, so only the finished string can be judged. The place
    // reported is therefore the closing quote and not the bad byte.
    if (!platform::text::is_valid_utf8(out)) fail("invalid unicode code point");
    return out;
  }

  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      // Text that stops within the word, such as "tru", is reported as cut short rather than as a
      // wrong word.
      if (pos_ + word.size() > text_.size() && word.starts_with(text_.substr(pos_))) {
        pos_ = text_.size();
        fail("EOF while parsing a value");
      }
      fail("expected ident");
    }
    // What follows the word is not looked at here: "truex" reads as true, and the caller then
    // fails on the x.
    pos_ += word.size();
  }

  // A number's text, checked against the JSON grammar.
  struct Number {
    // A view into the reader's text, without a copy.
    std::string_view text;
    bool integral;
  };
  Number number() {
    const std::size_t begin = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone. Of "012" only the 0 is read, and the caller's next step fails
    // on the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      fail_here("invalid number");
    }
    if (peek() == '.') {
      // Any fraction or exponent clears the flag, even for a whole value, so `unsigned64` refuses
      // 1.0 and 1e3.
      integral = false;
      ++pos_;
      if (!is_digit(peek())) fail_here("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) fail_here("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    return Number{text_.substr(begin, pos_ - begin), integral};
  }

  // Reads the value here only to say what it was, then fails.
  [[noreturn]] void invalid_type(std::string_view expected) {
    // A malformed value fails with its own message first; the type message appears only once the
    // value has been read.
    const int c = next_value();
    std::string found;
    if (c == '"') {
      found = fmt::format("string \"{}\"", string_value());
    } else if (c == '{') {
      // Consuming the bracket alone is enough to name the type, and it makes the reported place
      // the bracket itself.
      ++pos_;
      found = "map";
    } else if (c == '[') {
      ++pos_;
      found = "sequence";
    } else if (c == 't') {
      literal("true");
      found = "boolean `true`";
    } else if (c == 'f') {
      literal("false");
      found = "boolean `false`";
    } else if (c == 'n') {
      literal("null");
      found = "null";
    } else if (c == '-' || is_digit(c)) {
      const Number n = number();
      found = fmt::format("{} `{}`", n.integral ? "integer" : "floating point", n.text);
    } else {
      fail_here("expected value");
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  std::string text() {
    if (next_value() != '"') invalid_type("a string");
    return string_value();
  }

  bool boolean() {
    const int c = next_value();
    if (c == 't') {
      literal("true");
      return true;
    }
    if (c == 'f') {
      literal("false");
      return false;
    }
    invalid_type("a boolean");
  }

  // True (and consumed) when the next value is null.
  bool null() {
    // Any other value is left unread, so the caller can go on to read it as its real type.
    if (next_value() != 'n') return false;
    literal("null");
    return true;
  }

  std::uint64_t unsigned64() {
    const int c = next_value();
    if (c != '-' && !is_digit(c)) invalid_type("u64");
    const Number n = number();
    if (!n.integral) fail(fmt::format("invalid type: floating point `{}`, expected u64", n.text));
    // The test is on the sign and not on the value, so -0 is refused too.
    if (n.text.starts_with('-')) fail(fmt::format("invalid value: integer `{}`, expected u64", n.text));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
    // Only digits are left at this point, so the conversion can fail only by overflow:
    // 18446744073709551615 is read, and 18446744073709551616 is refused.
    if (error != std::errc() || end != n.text.data() + n.text.size()) {
      fail(fmt::format("invalid type: floating point `{}`, expected u64", n.text));
    }
    return value;
  }

  // A unit variant: its name as a string, or an object whose only member is
  // the name with null.
  template <class Enum, std::size_t N>
  Enum variant(const std::array<std::string_view, N>& names, std::string_view enum_name) {
    const int c = next_value();
    // Both "video" and {"video": null} give the same enumerator. The object form must hold exactly
    // one member, so anything but the closing brace after the null is refused.
    if (c == '"') return named<Enum>(names, string_value());
    if (c != '{') invalid_type(fmt::format("enum {}", enum_name));
    ++pos_;
    skip_ws();
    if (peek() != '"') fail(fmt::format("invalid type: map, expected enum {}", enum_name));
    const Enum value = named<Enum>(names, string_value());
    expect(':', "an object");
    if (!null()) invalid_type("unit variant");
    skip_ws();
    if (peek() != '}') fail(fmt::format("invalid type: map, expected enum {}", enum_name));
    ++pos_;
    return value;
  }

  // Any JSON value, read and dropped.
  void skip_value(int depth = 0) {
    // The test comes before the value is looked at, so even a scalar at depth 128 fails. `record`
    // starts at 1, which lets an unknown key hold a scalar within 126 nested arrays.
    if (depth >= MAX_DEPTH) fail("recursion limit exceeded");
    const int c = next_value();
    if (c == '"') {
      // The text is dropped but still fully checked, so a bad escape or invalid UTF-8 fails the
      // file even under a key that has no field.
      string_value();
    } else if (c == '{') {
      ++pos_;
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return;
      }
      do {
        skip_ws();
        if (peek() != '"') fail_here(at_end() ? "EOF while parsing an object" : "key must be a string");
        string_value();
        expect(':', "an object");
        skip_value(depth + 1);
      } while (more('}'));
    } else if (c == '[') {
      ++pos_;
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return;
      }
      do {
        skip_value(depth + 1);
      } while (more(']'));
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c == '-' || is_digit(c)) {
      number();
    } else {
      fail_here("expected value");
    }
  }

  // A JSON array whose elements `element()` reads.
  template <class F>
  void array(F element) {
    // `element` has to consume exactly one value per call, because `more` expects a comma or the
    // bracket right after it.
    if (next_value() != '[') invalid_type("a sequence");
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    do {
      element();
    } while (more(']'));
  }

  // A record with `count` fields, as an object or positionally. `field(i)`
  // reads field i's value; `key_index` maps a key to its field or -1.
  // `required` lists the required fields in the order they are checked.
  template <class KeyIndex, class Field>
  void record(std::string_view name, std::size_t count, std::span<const std::size_t> required,
              std::span<const std::string_view> keys, KeyIndex key_index, Field field) {
    // Both forms feed the same `field` callback, by key lookup in an object and by position in an
    // array. The callback must consume exactly one value.
    const int c = next_value();
    if (c != '{' && c != '[') invalid_type(fmt::format("struct {}", name));
    ++pos_;
    // Used by the object form only; an array cannot name a field twice.
    std::vector<bool> seen(count, false);
    if (c == '{') {
      skip_ws();
      if (peek() == '}') {
        ++pos_;
      } else {
        do {
          skip_ws();
          if (peek() != '"') fail_here(at_end() ? "EOF while parsing an object" : "key must be a string");
          const std::string key = string_value();
          expect(':', "an object");
          const int index = key_index(key);
          if (index < 0) {
            // In a do-while loop `continue` goes on to the `more` test, which consumes the comma
            // or the closing brace. Unknown keys have no slot in `seen`, so repeating one is not
            // an error.
            skip_value(1);
            continue;
          }
          if (seen[static_cast<std::size_t>(index)]) fail(fmt::format("duplicate field `{}`", key));
          seen[static_cast<std::size_t>(index)] = true;
          field(static_cast<std::size_t>(index));
        } while (more('}'));
      }
      // The first gap in the order of `required` is the one reported: an empty object read as an
      // Item fails on `id`.
      for (const std::size_t r : required) {
        if (!seen[r]) fail(fmt::format("missing field `{}`", keys[r]));
      }
      return;
    }
    std::size_t read = 0;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        field(read);
        ++read;
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          break;
        }
        // This stops `field` from being called with an index past the last field. For a File,
        // ["a.mp4", "video"] ends at its bracket with `read` at 2, while a comma there fails
        // because 2 is also the count.
        if (read == count) fail_here("trailing characters");
        if (!more(']')) break;
      }
    }
    for (const std::size_t r : required) {
      // Later fields may be left off the end, but a required one may not. An Item of five values
      // fills fields 0 to 4 and then fails on `date`, at index 11, so the message says length 11.
      if (r >= read) fail(fmt::format("invalid length {}, expected struct {} with {} elements", r, name, count));
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  template <class Enum, std::size_t N>
  Enum named(const std::array<std::string_view, N>& names, const std::string& text) {
    if (auto value = from_name<Enum>(names, text)) return *value;
    std::string expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
    fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
  }

  unsigned hex4() {
    // With fewer than four bytes left, the position moves to the end so that the failure points
    // there and not at the escape.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      fail("EOF while parsing a string");
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      // Each digit makes room for four more bits: 00e9 goes through 0, 0, 0xe and ends as 0xe9.
      value <<= 4;
      if (h >= '0' && h <= '9') {
        value |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        value |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return value;
  }

  char32_t unicode_escape() {
    const unsigned first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
    // Outside the surrogate range the four digits are the code point itself. A high surrogate must
    // be followed directly by a second escape holding a low one.
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
    pos_ += 2;
    const unsigned second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  static void append_code_point(std::string& out, char32_t cp) {
    // Surrogates never arrive here, since `unicode_escape` has joined or refused them. U+00E9
    // takes the two-byte form: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // `record` takes a negative index as an unknown key and skips its value.
  return -1;
}

// As with ITEM_KEYS, the position is the field number that the reader's callback tests and the
// place of the value in the array form.
constexpr std::array<std::string_view, 2> FILE_KEYS = {"path", "role"};
constexpr std::array<std::size_t, 2> FILE_REQUIRED = {0, 1};
constexpr std::array<std::string_view, 3> LINK_KEYS = {"app", "label", "target"};
constexpr std::array<std::size_t, 3> LINK_REQUIRED = {0, 1, 2};
// The index is the field number used by the switch in `read_item` and by ITEM_REQUIRED, and it is
// the order of the array form. A key inserted in the middle would shift both and change what
// existing positional files mean.
constexpr std::array<std::string_view, 16> ITEM_KEYS = {"id",    "app",   "kind",  "title", "status", "manual",
                                                        "auto",  "network", "files", "tags", "links",  "date",
                                                        "open",  "notes", "url",   "updated"};
// These are id, app, kind, title, status and date. Any other field that is absent keeps the value
// a new Item starts with.
constexpr std::array<std::size_t, 6> ITEM_REQUIRED = {0, 1, 2, 3, 4, 11};

File read_file(Reader& r) {
  File file;
  r.record("File", FILE_KEYS.size(), FILE_REQUIRED, FILE_KEYS,
           [](std::string_view key) { return index_of(FILE_KEYS, key); },
           [&](std::size_t field) {
             if (field == 0) {
               file.path = r.text();
             } else {
               file.role = r.variant<FileRole>(ROLE_NAMES, "FileRole");
             }
           });
  return file;
}

Link read_link(Reader& r) {
  Link link;
  r.record("Link", LINK_KEYS.size(), LINK_REQUIRED, LINK_KEYS,
           [](std::string_view key) { return index_of(LINK_KEYS, key); },
           [&](std::size_t field) {
             // All three fields are text, so the value is read once, before the field is chosen.
             std::string value = r.text();
             if (field == 0) link.app = std::move(value);
             if (field == 1) link.label = std::move(value);
             if (field == 2) link.target = std::move(value);
           });
  return link;
}

std::optional<std::string> optional_text(Reader& r) {
  // Null is accepted on reading, but `item_file_text` leaves an absent value out instead of
  // writing null.
  if (r.null()) return std::nullopt;
  return r.text();
}

Item read_item(Reader& r) {
  Item item;
  r.record("Item", ITEM_KEYS.size(), ITEM_REQUIRED, ITEM_KEYS,
           [](std::string_view key) { return index_of(ITEM_KEYS, key); },
           [&](std::size_t field) {
             switch (field) {
               case 0: item.id = r.text(); break;
               case 1: item.app = r.text(); break;
               case 2: item.kind = r.variant<MediaKind>(KIND_NAMES, "MediaKind"); break;
               case 3: item.title = r.text(); break;
               case 4: item.status = r.variant<MediaStatus>(STATUS_NAMES, "MediaStatus"); break;
               case 5: item.manual = r.boolean(); break;
               case 6:
                 if (r.null()) {
                   item.auto_status.reset();
                 } else {
                   item.auto_status = r.variant<MediaStatus>(STATUS_NAMES, "MediaStatus");
                 }
                 break;
               case 7: item.network = optional_text(r); break;
               // Elements are appended to the list. That cannot mix two lists, because the item is
               // new and `record` refuses a second `files` key.
               case 8: r.array([&] { item.files.push_back(read_file(r)); }); break;
               case 9: r.array([&] { item.tags.push_back(r.text()); }); break;
               case 10: r.array([&] { item.links.push_back(read_link(r)); }); break;
               case 11: item.date = r.text(); break;
               case 12: item.open = r.text(); break;
               case 13: item.notes = r.text(); break;
               case 14: item.url = optional_text(r); break;
               case 15: item.updated = r.unsigned64(); break;
               default: break;
             }
           });
  return item;
}

std::string with_place(std::string_view text, const Failure& failure) {
  const std::size_t at = std::min(failure.at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, at - line_start);
}

}  // namespace

namespace {

// The components that make a path, as the comparison counts them.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path) {
    if (part.empty()) continue;                       // a trailing separator
    if (part == "." && !out.empty()) continue;        // "." within the path
    if (part == "." && path.has_root_path()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The comparison is on the text alone and never asks the file system. "a//b/./c/" equals
  // "a/b/c", but a leading "." is kept, so "./a" differs from "a", and ".." is not resolved.
  return components(a) == components(b);
}

// The enum value is used as an index without a range check, so it has to be one of the declared
// enumerators.
std::string_view json_name(MediaKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }
std::string_view json_name(MediaStatus status) { return STATUS_NAMES[static_cast<std::size_t>(status)]; }
std::string_view json_name(FileRole role) { return ROLE_NAMES[static_cast<std::size_t>(role)]; }
std::string_view label(MediaKind kind) { return KIND_LABELS[static_cast<std::size_t>(kind)]; }
std::string_view label(MediaStatus status) { return STATUS_LABELS[static_cast<std::size_t>(status)]; }
bool is_post(MediaKind kind) { return kind == MediaKind::Blog || kind == MediaKind::Social; }

std::optional<MediaKind> media_kind_from_name(std::string_view name) { return from_name<MediaKind>(KIND_NAMES, name); }
std::optional<MediaStatus> media_status_from_name(std::string_view name) {
  return from_name<MediaStatus>(STATUS_NAMES, name);
}
std::optional<FileRole> file_role_from_name(std::string_view name) { return from_name<FileRole>(ROLE_NAMES, name); }

std::expected<std::string, std::string> item_file_text(const Item& item) {
  // A file name on Linux may hold any bytes, but JSON text must be UTF-8. Checking before anything
  // is written means a failure returns no partial text.
  for (const File& file : item.files) {
    if (!platform::text::is_valid_utf8(file.path.native())) {
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
  }
  std::string out = "{";
  // The writer and the direct appends below share `out`, so the order of statements is the order
  // in the file. It follows ITEM_KEYS.
  ObjectWriter w(out, 1);
  w.text("id", item.id);
  w.text("app", item.app);
  w.text("kind", json_name(item.kind));
  w.text("title", item.title);
  w.text("status", json_name(item.status));
  if (item.manual) {
    w.key("manual");
    out += "true";
  }
  if (item.auto_status) w.text("auto", json_name(*item.auto_status));
  if (item.network) w.text("network", *item.network);
  // Unlike tags and links, this key is written even for an empty list, as [].
  w.key("files");
  append_array(out, item.files.size(), 1, [&](std::size_t i, int indent) {
    out.push_back('{');
    // `indent` arrives as 2 here, so the members stand at level 3, after six spaces, and `close`
    // puts the brace after four, in line with the opening one.
    ObjectWriter f(out, indent + 1);
    f.text("path", item.files[i].path.native());
    f.text("role", json_name(item.files[i].role));
    f.close();
  });
  if (!item.tags.empty()) {
    w.key("tags");
    append_array(out, item.tags.size(), 1, [&](std::size_t i, int) { append_json_string(out, item.tags[i]); });
  }
  if (!item.links.empty()) {
    w.key("links");
    append_array(out, item.links.size(), 1, [&](std::size_t i, int indent) {
      out.push_back('{');
      ObjectWriter l(out, indent + 1);
      l.text("app", item.links[i].app);
      l.text("label", item.links[i].label);
      l.text("target", item.links[i].target);
      l.close();
    });
  }
  w.text("date", item.date);
  // Empty text is left out here, whereas `url` below is optional and is written whenever present,
  // even when empty.
  if (!item.open.empty()) w.text("open", item.open);
  if (!item.notes.empty()) w.text("notes", item.notes);
  if (item.url) w.text("url", *item.url);
  w.key("updated");
  // Written as a bare integer, the only number form that `unsigned64` accepts back.
  out += std::to_string(item.updated);
  w.close();
  return out;
}

std::expected<Item, std::string> parse_item(std::string_view bytes) {
  Reader r(bytes);
  try {
    Item item = read_item(r);
    // Only white space may follow the item; a second value after it fails the whole file.
    r.skip_ws();
    if (!r.at_end()) r.fail_here("trailing characters");
    return item;
  } catch (const Failure& failure) {
    // The place is counted in the same bytes the reader saw. Exceptions of other types, such as a
    // failed allocation, pass through to the caller.
    return std::unexpected(with_place(bytes, failure));
  }
}

}  // namespace omnera::library::mcp
