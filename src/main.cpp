#include <string_view>

#include "omnera/app.hpp"
#include "src/mcp/server.hpp"
#include "src/omnera.hpp"
#include "src/window_main.hpp"

int main(int argc, char** argv) {
  // First, before the mode is chosen: both modes read the record.
  omnera::init(tolvane::app_record());
  // Exactly "mcp" as the first argument; anything else opens the window.
  if (argc > 1 && std::string_view(argv[1]) == "mcp") return tolvane::mcp::run_mcp();
  return tolvane::run_window();
}
