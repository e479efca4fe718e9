#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "omnera/app.hpp"
#include "src/mcp/server.hpp"
#include "src/omnera.hpp"
#include "src/window_main.hpp"

int main(int argc, char** argv) {
  // First, before the mode is chosen: both modes read the record.
  omnera::init(tolvane::app_record());
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (tolvane::wants_assistant_server(args)) return tolvane::mcp::run_mcp();

  const int status = tolvane::run_window();
  // The market-data thread is neither told to stop nor waited for: the
  // process ends here, before static destructors could run under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
