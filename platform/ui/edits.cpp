/*
 * Turns a batch of edits into the JSON text that the page script reads, and single edits into
 * readable lines. encode_batch writes each edit as a small array whose first item is the Op number
 * and whose other items are read by position, so the order of fields here and in the page's switch
 * must agree. Names and values go through append_json_string, which checks UTF-8 as it copies. The
 * order of the batch is kept, because the page applies edits in turn and a node must be created
 * before it is used.
 */
#include "platform/ui/edits.hpp"

#include <fmt/format.h>

namespace platform::ui {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned because plain char may be signed, which would spoil the comparisons
  // and shifts below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xE2 >> 4 is 0xE, so 3. A continuation byte such as 0x82, or
  // 0xF8 and above, matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is invalid; this test also keeps the reads of b(i +
  // k) within bounds.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // The range checks refuse well-shaped bytes with a forbidden value: C0 AF would be a second
  // spelling of "/", ED A0 80 is U+D800 and F4 90 80 80 is U+110000.
  if (n == 2 && c < 0xC2) return 0;                                   // overlong
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;               // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;              // surrogate
  if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;               // overlong
  if (n == 4 && (c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain ASCII in one go: most texts are nothing else.
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // One bad byte gives one replacement, and reading resumes at the next byte, so valid text
      // after it survives. A text ending in the cut-off pair E2 82 yields two.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end a line in older script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

std::string encode_batch(const Batch& batch) {
  std::string out;
  // A rough guess at the size per edit; longer texts just make the string grow.
  out.reserve(batch.size() * 24);
  out.push_back('[');
  bool first = true;
  for (const Edit& e : batch) {
    if (!first) out.push_back(',');
    first = false;
    // The comma after the number relies on each case below adding at least one field.
    out += fmt::format("[{},", static_cast<int>(e.op));
    switch (e.op) {
      case Op::Create:
        out += fmt::format("{},", e.node);
        append_json_string(out, e.name);
        // The byte is formatted as a number: creating node 5 as a plain div gives [1,5,"div",0].
        out += fmt::format(",{}", e.flags);
        break;
      case Op::CreateText:
      case Op::SetText:
      case Op::SetValue:
        out += fmt::format("{},", e.node);
        append_json_string(out, e.value);
        break;
      case Op::SetAttr:
        out += fmt::format("{},", e.node);
        append_json_string(out, e.name);
        out.push_back(',');
        append_json_string(out, e.value);
        break;
      case Op::RemoveAttr:
      case Op::Unlisten:
        out += fmt::format("{},", e.node);
        append_json_string(out, e.name);
        break;
      case Op::Listen:
        out += fmt::format("{},", e.node);
        append_json_string(out, e.name);
        out += fmt::format(",{}", e.flags);
        break;
      case Op::Insert:
      case Op::Move:
        // Here the parent comes before the node, unlike the other edits: [9,0,5,0] puts node 5 at
        // the end of the body. As before, 0 can only mean the end, since the body is nobody's
        // sibling.
        out += fmt::format("{},{},{}", e.parent, e.node, e.before);
        break;
      case Op::Remove:
        out += fmt::format("{}", e.node);
        break;
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::string describe(const Edit& e) {
  switch (e.op) {
    case Op::Create: return fmt::format("create #{} <{}>{}", e.node, e.name, e.flags ? " svg" : "");
    case Op::CreateText: return fmt::format("create #{} text {:?}", e.node, e.value);
    case Op::SetAttr: return fmt::format("set #{} {}={:?}", e.node, e.name, e.value);
    case Op::RemoveAttr: return fmt::format("remove #{} {}", e.node, e.name);
    case Op::SetText: return fmt::format("text #{} {:?}", e.node, e.value);
    case Op::SetValue: return fmt::format("value #{} {:?}", e.node, e.value);
    case Op::Listen: return fmt::format("listen #{} {} {}", e.node, e.name, e.flags);
    case Op::Unlisten: return fmt::format("unlisten #{} {}", e.node, e.name);
    case Op::Insert: return fmt::format("insert #{} into #{} before #{}", e.node, e.parent, e.before);
    case Op::Move: return fmt::format("move #{} in #{} before #{}", e.node, e.parent, e.before);
    case Op::Remove: return fmt::format("remove #{}", e.node);
  }
  // Reached only when op holds a number outside the enum.
  return "?";
}

}  // namespace platform::ui
