// One render's changes to the page, as a batch of DOM edits by node id. Node
// 0 is the page's body; every other id is given by the runtime, once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

enum class Op : std::uint8_t {
  Create = 1,      // node, name = tag, flags = 1 for the SVG namespace
  CreateText = 2,  // node, value = text
  SetAttr = 3,     // node, name, value
  RemoveAttr = 4,  // node, name
  SetText = 5,     // node (a text node), value
  SetValue = 6,    // node (a form field), value: the field's value property
  Listen = 7,      // node, name = event type, flags = 1 preventDefault | 2 stopPropagation
  Unlisten = 8,    // node, name = event type
  Insert = 9,      // parent, node, before (0: at the end)
  Move = 10,       // parent, node, before (0: at the end); the node is already in the page
  Remove = 11,     // node, with everything under it
};

struct Edit {
  Op op;
  std::uint32_t node = 0;
  std::uint32_t parent = 0;
  std::uint32_t before = 0;
  std::uint8_t flags = 0;
  std::string name{};
  std::string value{};

  bool operator==(const Edit&) const = default;
};

using Batch = std::vector<Edit>;

// The batch as the page script's JSON array of arrays ([op, …] per edit).
std::string encode_batch(const Batch& batch);

// Appends `text` as a JSON string literal; invalid UTF-8 becomes U+FFFD so
// the page never receives a script it cannot parse.
void append_json_string(std::string& out, std::string_view text);

// A readable one-line form of an edit, for test failures.
std::string describe(const Edit& edit);

}  // namespace platform::ui
