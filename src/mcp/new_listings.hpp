// The new_listings tool: waits, when need be, for this process's first scan,
// then filters and limits the scanner's rows and describes each one. It never
// sends anything to the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/mcp/tools.hpp"

namespace tolvane::mcp {

inline constexpr std::size_t DEFAULT_LISTINGS = 20;
inline constexpr std::size_t MAX_LISTINGS = 100;

// The arguments as the tool reads them; anything malformed takes its default.
struct ListingFilter {
  std::size_t limit = DEFAULT_LISTINGS;  // 1 to MAX_LISTINGS
  std::optional<std::int64_t> min_score{};
  bool fresh_only = false;

  bool operator==(const ListingFilter&) const = default;
};

ListingFilter listing_filter(const Json& arguments);

Json listing_rows(const tolvane_core::scanner::NewListing& row);
Json trades_on_rows(const tolvane_core::scanner::NewListing& row);
// The answer from one scan snapshot that has its last_scan.
Json listings_answer(const tolvane_core::scanner::ScanSnapshot& scan, const ListingFilter& filter);

boost::asio::awaitable<ToolResult> new_listings(McpState& state, const Json& arguments);

}  // namespace tolvane::mcp
