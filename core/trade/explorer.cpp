#include "core/trade/explorer.hpp"

#include <fmt/format.h>

#ifndef TOLVANE_EXPLORER_URL
#error "TOLVANE_EXPLORER_URL (the block explorer's https origin) is set by the build"
#endif

namespace tolvane_core::trade {

std::string_view explorer_origin() { return TOLVANE_EXPLORER_URL; }

std::string_view explorer_host() {
  // The build accepts only "https://" followed by a host (and maybe a port).
  std::string_view host = explorer_origin();
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  return host;
}

std::string confirm_timeout_text() {
  return fmt::format("no confirmation after 90 s; check the signature on {}", explorer_host());
}

}  // namespace tolvane_core::trade
