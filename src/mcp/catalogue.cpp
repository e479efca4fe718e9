/*
 * Builds the tool definitions and the instruction text that server_info hands to the protocol
 * loop. Three small helpers assemble the JSON: property makes one argument, bounded_integer adds
 * limits to it, and tool wraps the arguments in an object schema. The limits and defaults come
 * from the constants shared with the tools' code, so the advertised numbers change along with
 * them.
 */
#include "src/mcp/catalogue.hpp"

#include <fmt/format.h>

#include "core/scanner/types.hpp"
#include "src/mcp/new_listings.hpp"
#include "src/mcp/tools.hpp"

namespace tolvane::mcp {

using Json = nlohmann::json;

// The literals are joined without a separator, so each piece but the last must end in a space. The
// extern declaration in the header gives this const external linkage; without it the name would be
// local to this source.
const std::string_view INSTRUCTIONS =
    "Tolvane follows crypto assets on Binance, Bybit, OKX, MEXC, Gate and Jupiter (Solana) at once, all quoted in "
    "USDT, and scans for tokens Gate or MEXC listed recently that Binance spot doesn't list. Prices come from public "
    "market data. An edge on screen is not a profit: transfers, withdrawal fees, slippage and the price moving all "
    "eat into it. Say so, and never present this as financial advice. Trading is not available here; it stays in "
    "the app. Before calling these tools, read the tolvane skill if one is available: it has the confirmation rules, "
    "defaults and report layouts that these instructions leave out.";

namespace {

// The caller passes the arguments as a JSON object keyed by name. The flag can make just "symbol"
// mandatory; a tool with another required argument needs more than this flag.
Json tool(std::string_view name, std::string description, Json properties, bool symbol_required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // JSON Schema expects an array of names here, even for one. Without a required symbol the key is
  // left out.
  if (symbol_required) schema["required"] = Json::array({"symbol"});
  return Json{{"name", std::string(name)}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", std::string(type)}, {"description", std::string(description)}};
}

// Both bounds are inclusive, as JSON Schema defines them. They inform the client and check nothing
// here: listing_filter clamps "limit" on its own.
Json bounded_integer(std::string_view description, std::int64_t minimum, std::int64_t maximum) {
  Json p = property("integer", description);
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

}  // namespace

Json tools() {
  // One definition, copied into the schema of each tool that takes a symbol.
  const Json symbol = property("string", "Ticker, e.g. SOL or $WIF.");
  // The number of days is formatted in from the scanner's constant, so the text follows the window
  // when it changes.
  const std::string listings_description = fmt::format(
      "Tokens Gate or MEXC listed against USDT in the last {} days, or have scheduled, that Binance spot doesn't "
      "list: where each trades, its volume, spread and 24 h change, the best edge between exchanges, market cap and "
      "holders, whether Binance already follows it through futures or Alpha, and the signals behind its score (+ "
      "raised it, - lowered it). Best score first. The first scan after start takes up to a minute or two.",
      tolvane_core::scanner::LISTING_WINDOW_DAYS);

  // The watchlist tool passes Json::object() because a default-constructed Json is null, which is
  // not a valid "properties" value.
  return Json::array({
      tool("watchlist",
           "Every followed asset: median price across venues, best gross cross-venue edge right now in bps, how many "
           "venues quote it fresh, its Solana token on Jupiter and where Gate stands on listing it.",
           Json::object(), false),
      tool("asset",
           "One followed asset in detail: each venue's bid, ask, spread, deviation from the median and lag; every "
           "buy-on-one, sell-on-another route in bps, gross and net of taker fees, with the best seen; which venue "
           "follows which and by how many ms; and recent events.",
           Json{{"symbol", symbol},
                {"watch_secs", bounded_integer("Watch this long before answering, to collect price moves for lead/lag "
                                               "and the best edges: lead/lag needs prices to move. Default 0.",
                                               0, MAX_WATCH_SECS)}},
           true),
      tool("add_asset", "Adds an asset to the watchlist, looking up its Solana token on Jupiter.",
           Json{{"symbol", symbol}}, true),
      tool("remove_asset", "Removes an asset from the watchlist, in the app too. Ask the user first.",
           Json{{"symbol", symbol}}, true),
      tool("new_listings", listings_description,
           Json{{"limit", bounded_integer(fmt::format("Default {}.", DEFAULT_LISTINGS), 1, MAX_LISTINGS)},
                {"min_score", property("integer", "Only tokens scored at least this.")},
                {"fresh_only", property("boolean", "Only tokens that appeared since this server's first scan.")}},
           false),
  });
}

}  // namespace tolvane::mcp
