// The page side of the layer: a small script that applies edit batches,
// reports events and runs scripts with a send function, and the messages it
// posts back to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ui/runtime.hpp"

namespace platform::ui {

// Defines window.__tolvane = {apply(batch), run(id, fn)} and posts a ready
// message once the body exists. `post` is a JavaScript expression for a
// function taking one string: how messages leave the page.
std::string bridge_script(std::string_view post);

// What the bridge posts. Each message is one JSON object.
struct PageReady {};
struct ScriptMessage {
  std::uint64_t script = 0;
  std::string json;  // the value, as JSON text
};
struct ScriptFailure {
  std::uint64_t script = 0;
  std::string message;
};
struct PageError {
  std::string message;  // an edit the page could not apply: a bug on this side
};
using PageMessage = std::variant<PageReady, PageEvent, ScriptMessage, ScriptFailure, PageError>;

std::optional<PageMessage> parse_page_message(std::string_view json);

// The script text a host evaluates for Runtime-made script `id`.
std::string script_call(std::uint64_t id, std::string_view body);
// The script text that applies an encoded batch.
std::string apply_call(std::string_view encoded_batch);

}  // namespace platform::ui
