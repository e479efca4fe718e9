// The aggregator token search behind every accepted add: one request for the
// symbol, and the choice of the Solana token that stands for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/jupiter.hpp"
#include "core/watchlist.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::market {

inline constexpr std::string_view TOKEN_SEARCH_PATH = "/tokens/v2/search";

// A token must have at least this much liquidity to stand for a symbol.
inline constexpr double MIN_TOKEN_LIQUIDITY = 100000.0;

// A token, no token, or why the search failed.
using TokenLookupResult = platform::rt::Result<std::optional<JupToken>>;

// What a search sends back: the symbol exactly as the search received it.
struct TokenLookup {
  std::string symbol;
  TokenLookupResult result;
};

// The value's "symbol" is a JSON string that equals `wanted` byte for byte
// once its leading "$" signs are removed.
bool token_symbol_matches(std::string_view wanted, platform::json::Value value);

// Among the verified tokens with the wanted symbol and enough liquidity, the
// most liquid one (the later of equals); none when nothing qualifies or the
// winner's "id" or "decimals" is unusable: the search does not fall back to
// the runner-up, whose symbol match is no more trustworthy.
std::optional<JupToken> pick_token(std::string_view wanted, platform::json::Array values);

// The search alone: takes a budget slot, asks the aggregator, picks. Never
// retries; transport, status (400 to 599) and decode failures are errors.
boost::asio::awaitable<TokenLookupResult> lookup_token(std::string symbol,
                                                       std::shared_ptr<jupiter::JupiterClient> jupiter,
                                                       platform::net::HttpClient http);

// The task the market actor spawns per accepted add: the search, then exactly
// one (symbol, result) on the actor's lookup channel, waiting for room. When
// the actor is gone the result is dropped.
boost::asio::awaitable<void> search_token(std::string symbol, std::shared_ptr<jupiter::JupiterClient> jupiter,
                                          platform::net::HttpClient http, platform::rt::Sender<TokenLookup> results);

}  // namespace tolvane_core::market
