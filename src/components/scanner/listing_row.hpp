// One scanned token as a row of the new-listings table: what the scanner found
// in eleven cells, the best edge explained in its title, a button that copies
// a one-line summary and one that follows the token.
#pragma once

#include <chrono>
#include <string>

#include "core/scanner/types.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::scanner {

using tolvane_core::scanner::NewListing;

inline constexpr const char* LOG_TARGET = "tolvane::components::scanner";

// How long the copy button shows its result. A context value of this type
// replaces the default (tests shorten it).
struct ListingRowTiming {
  std::chrono::milliseconds copy_reset{1500};

  bool operator==(const ListingRowTiming&) const = default;
};

using WatchHandler = platform::ui::Callback<void(std::string)>;

struct ListingRowProps {
  NewListing row{};
  WatchHandler on_watch{};
  bool watching = false;  // the symbol is already followed

  bool operator==(const ListingRowProps&) const = default;
};

platform::ui::Element ListingRow(const ListingRowProps& props);

}  // namespace tolvane::components::scanner
