#include "src/components/mcp.hpp"

#include <string>

#include "omnera/ui/connect.hpp"
#include "platform/ui/hooks.hpp"

namespace tolvane::components::mcp {

namespace ui = platform::ui;
using omnera::ui::connect::ConnectWindow;
using omnera::ui::connect::ConnectWindowProps;

void close_mcp_window(const McpOpen& open) { open.open.set(false); }

ui::Element McpWindow() {
  const McpOpen open = ui::use_context<McpOpen>();
  // One close callback for the component's life, so an open window whose
  // texts did not change is not rendered again.
  const auto& on_close = ui::use_once([&] { return ui::Callback<void()>([open] { close_mcp_window(open); }); });
  if (!open.open.get()) return {};
  return ui::component(ConnectWindow, ConnectWindowProps{.intro = std::string(MCP_INTRO),
                                                         .examples = std::string(MCP_EXAMPLES),
                                                         .on_close = on_close});
}

}  // namespace tolvane::components::mcp
