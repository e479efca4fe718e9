// The window that explains how to connect an AI assistant to the
// application's assistant server (the `mcp` mode of the same executable):
// four numbered steps (Claude Desktop's configuration file, a Claude Code
// command, a Codex command, what to ask) and a note on other clients. Every
// text to paste or run stands in a Snippet with a "Copy" button.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/element.hpp"

namespace omnera::ui::connect {

struct ConnectWindowProps {
  std::optional<platform::ui::Element> extra = {};  // right after the introduction
  std::string intro;                                // the paragraph under the title
  std::string examples;                             // what to ask, in step 4
  std::optional<std::string> note = {};             // put before the closing note, with one blank
  platform::ui::Callback<void()> on_close = {};

  bool operator==(const ConnectWindowProps&) const = default;
};

struct SnippetProps {
  std::string text;  // shown and copied as it is

  bool operator==(const SnippetProps&) const = default;
};

platform::ui::Element ConnectWindow(const ConnectWindowProps& props);

// A preformatted block with a button that puts its text on the clipboard.
// The button reads "Copied ✓" only after the clipboard took the text, and
// "Couldn't copy" when it refused.
platform::ui::Element Snippet(const SnippetProps& props);

}  // namespace omnera::ui::connect
