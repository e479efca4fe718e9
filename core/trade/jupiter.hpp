// The two aggregator requests a trade makes: a quote for the swap, then the
// quote handed back for a ready swap transaction. Both draw one request from
// the shared aggregator budget and use the trade actor's HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/jupiter.hpp"
#include "core/trade/rpc.hpp"
#include "core/trade/types.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/http.hpp"

namespace tolvane_core::trade::jupiter {

inline constexpr std::string_view USDT_MINT = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";
// The aggregator's name for SOL.
inline constexpr std::string_view WSOL_MINT = "So11111111111111111111111111111111111111112";

inline constexpr double USDT_UNITS = 1'000'000.0;

inline constexpr std::string_view QUOTE_PATH = "/swap/v1/quote";
inline constexpr std::string_view SWAP_PATH = "/swap/v1/swap";

using Client = std::shared_ptr<tolvane_core::jupiter::JupiterClient>;

// What a side asks the aggregator for.
struct SwapRequestValues {
  std::string_view input_mint;
  std::string_view output_mint;
  std::string_view swap_mode;      // "ExactIn" or "ExactOut"
  std::string_view usdt_member;    // the quote member holding the USDT amount
  std::string_view amount_member;  // the quote member that must repeat the amount asked for
};
SwapRequestValues request_values(TradeSide side);

// size_sol in lamports, rounded half away from zero; negative gives 0, too
// large the largest value.
std::uint64_t lamports_of(double size_sol);

struct Quote {
  Json quote;          // the answer whole: the swap request sends it back
  double usdt_amount;  // USDT paid (Buy) or received (Sell)
};

boost::asio::awaitable<Result<Quote>> request_quote(Client jupiter, platform::net::HttpClient http, TradeSide side,
                                                    double size_sol, std::uint16_t max_slippage_bps);

// Nothing when the quote is for exactly what was asked: the side's mints and
// swap mode, the amount in lamports on the SOL side, a slippage within
// `max_slippage_bps` and a worst-case amount that slippage allows. Otherwise
// the reason, the text of the trade's Rejected status.
std::optional<std::string> check_quote(const Json& quote, TradeSide side, std::uint64_t amount_lamports,
                                       std::uint16_t max_slippage_bps);

struct SwapTransaction {
  platform::crypto::Bytes transaction;
  std::uint64_t last_valid_block_height = 0;
};

// The request body the swap request posts.
Json swap_request_body(const Json& quote, std::string_view owner, std::uint64_t max_priority_fee_lamports);

boost::asio::awaitable<Result<SwapTransaction>> request_swap_transaction(Client jupiter,
                                                                         platform::net::HttpClient http, Json quote,
                                                                         std::string owner,
                                                                         std::uint64_t max_priority_fee_lamports);

}  // namespace tolvane_core::trade::jupiter
