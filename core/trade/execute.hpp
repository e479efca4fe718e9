// One swap of SOL against USDT, run by the trade actor for a Trade command:
// the checks, the aggregator's quote and swap transaction, signing with the
// wallet key, simulation, and for a live trade the daily count, sending,
// confirmation with re-sending and the settlement read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/trade/rpc.hpp"
#include "core/trade/trader.hpp"
#include "core/trade/types.hpp"

namespace tolvane_core::trade {

// The final status of the trade whose record `id` runs (Simulated, Confirmed,
// Rejected or Failed), or an error, which the actor shows as Failed. Writes
// the record's prices, fee, signature and transient statuses on the way.
boost::asio::awaitable<Result<TradeStatus>> execute_trade(Trader& trader, std::uint64_t id, TradeSide side,
                                                          double size_sol, bool live);

// The USDT ("uiTokenAmount" then "uiAmount") of the entries owned by `owner`
// in one token-balance list of a settled transaction.
double sum_token_balance(const Json& balances, std::string_view owner);

// The last `n` entries, in their order.
std::vector<std::string> last_log_lines(const std::vector<std::string>& lines, std::size_t n);

// "signing: {}" around the signer's text.
platform::rt::Error wrap_signing_error(const platform::rt::Error& error);

}  // namespace tolvane_core::trade
