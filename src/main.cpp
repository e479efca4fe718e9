#include <cstdio>
#include <string_view>

#include "omnera/app.hpp"
#include "src/mcp/server.hpp"
#include "src/omnera.hpp"

int main(int argc, char** argv) {
  // First, before the mode is chosen: both modes read the record.
  omnera::init(tolvane::app_record());
  if (argc > 1 && std::string_view(argv[1]) == "mcp") return tolvane::mcp::run_mcp();

  std::fputs("tolvane: this build has no window yet\n", stderr);
  return 1;
}
