// What an assistant learns about the server before it calls anything: the
// five tools with their descriptions and argument schemas, and the
// instructions handed over at "initialize". Constants of the program: nothing
// here depends on the market, the watchlist or the scanner.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::mcp {

extern const std::string_view INSTRUCTIONS;

// The definitions of watchlist, asset, add_asset, remove_asset and
// new_listings, in that order; built anew on every call, always the same.
nlohmann::json tools();

}  // namespace tolvane::mcp
