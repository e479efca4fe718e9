#include "core/trade/execute.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/trade/explorer.hpp"
#include "core/trade/jupiter.hpp"
#include "core/trade/solana.hpp"
#include "platform/json/tree.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::trade {

namespace rt = platform::rt;
namespace text = platform::text;
using Clock = std::chrono::steady_clock;

using platform::json::member_or_null;

namespace {

bool is_landed(const SignatureStatus& status) {
  return status.confirmation_status == "confirmed" || status.confirmation_status == "finalized";
}

TradeStatus failed_on_chain(const Json& err) {
  return TradeStatus::failed(fmt::format("landed but failed on-chain: {}", platform::json::compact(err)));
}

// The checks that need no request, in their order; the Rejected text of the
// first that fails.
std::optional<std::string> check_before_quote(Trader& trader, TradeSide side, double size_sol, bool live) {
  if (!trader.keypair) return "no wallet loaded";
  const double max_trade = trader.config.max_trade_sol;
  if (!(size_sol > 0 && size_sol <= max_trade)) {
    return fmt::format("size must be above 0 and at most {} SOL", text::shortest(max_trade));
  }
  if (live) {
    if (trader.endpoint_refusal()) return *trader.endpoint_refusal();
    auto refusal = trader.daily.live_refusal();  // reads a damaged file again
    trader.show_daily_usage();
    if (refusal) return *refusal;
    const double today = trader.daily.today_sol();
    if (!(today + size_sol <= trader.config.max_daily_sol)) {
      return fmt::format("daily limit: {} of {} SOL already traded today", text::fixed(today, 3),
                         text::shortest(trader.config.max_daily_sol));
    }
  }
  if (side == TradeSide::Sell && trader.state.sol_balance) {
    const double balance = *trader.state.sol_balance;
    if (!(size_sol + FEE_RESERVE_SOL <= balance)) {
      return fmt::format("not enough SOL: have {}, need {} + {} for fees", text::fixed(balance, 4),
                         text::shortest(size_sol), text::shortest(FEE_RESERVE_SOL));
    }
  }
  return std::nullopt;
}

struct SignedSwap {
  std::string base64;     // the transaction as it is sent
  std::string signature;  // its first signature in base58: the transaction's own id on the network
};

// Decoded, signed by the wallet alone and encoded again in Base64.
Result<SignedSwap> sign_swap(const Trader& trader, const platform::crypto::Bytes& bytes) {
  auto decoded = decode_transaction(bytes);
  if (!decoded) return rt::fail(std::move(decoded.error()));
  if (!trader.keypair) return rt::fail("no wallet key is loaded");
  auto signed_tx = sign_transaction(decoded->message, *trader.keypair);
  if (!signed_tx) return rt::fail(wrap_signing_error(signed_tx.error()));
  auto base64 = encode_transaction_base64(*signed_tx);
  if (!base64) return rt::fail(std::move(base64.error()));
  return SignedSwap{std::move(*base64), platform::crypto::base58_encode(signed_tx->signatures.front())};
}

// The transaction is known by its own signature whatever the node answers:
// a broken or hostile node that names another one, or a send whose reply was
// lost, must not make a swap that landed look as if nothing happened.
void check_send_answer(std::uint64_t id, const SendAnswer& answer, const std::string& signature) {
  if (!answer.replied) {
    platform::log::warn(LOG_TARGET, "trade #{}: no reply to the send ({:#}); it may have reached the network: following {}",
                        id, answer.signature.error(), signature);
  } else if (!answer.signature) {
    platform::log::warn(LOG_TARGET, "trade #{}: the node's answer held no signature ({:#}); following {}", id,
                        answer.signature.error(), signature);
  } else if (*answer.signature != signature) {
    constexpr std::size_t SHOWN = 100;  // characters of the node's text quoted in the line
    platform::log::warn(LOG_TARGET, "trade #{}: the node answered the signature {}; following {}", id,
                        platform::json::compact(Json(answer.signature->substr(0, SHOWN))), signature);
  }
}

// Sends again every `rebroadcast` until the signature is seen landed or
// failed, the transaction's block height has passed, or the time is up.
boost::asio::awaitable<TradeStatus> confirm(Trader& trader, const std::string& signature,
                                            const std::string& transaction, std::uint64_t last_valid_block_height) {
  const TradeTiming& timing = trader.timing;
  const Clock::time_point first_send = Clock::now();
  Clock::time_point last_send = first_send;
  for (;;) {
    co_await rt::sleep(timing.confirm_poll);
    auto status = co_await trader.rpc.signature_status(signature);
    if (status && *status) {
      if ((*status)->err) co_return failed_on_chain(*(*status)->err);
      if (is_landed(**status)) co_return TradeStatus::confirmed();
    }
    if (Clock::now() - last_send >= timing.rebroadcast) {
      auto height = co_await trader.rpc.block_height();
      if (height && *height > last_valid_block_height) {
        // The last poll may have failed or seen the transaction only
        // processed: ask once more, through the whole history, before
        // telling the user that nothing was swapped.
        auto last_word = co_await trader.rpc.signature_status(signature, true);
        if (last_word && !*last_word) co_return TradeStatus::failed("expired before landing; nothing was swapped");
        if (last_word && (*last_word)->err) co_return failed_on_chain(*(*last_word)->err);
        if (last_word && is_landed(**last_word)) co_return TradeStatus::confirmed();
      }
      (void)co_await trader.rpc.send_transaction(transaction);
      last_send = Clock::now();
    }
    if (Clock::now() - first_send > timing.confirm_timeout) {
      co_return TradeStatus::failed(confirm_timeout_text());
    }
  }
}

// The fill price and the fee of the landed transaction, when the node has
// them within a few reads; otherwise both stay unknown.
boost::asio::awaitable<void> read_settlement(Trader& trader, std::uint64_t id, const std::string& signature,
                                             const std::string& owner, TradeSide side, double size_sol) {
  for (int attempt = 0; attempt < SETTLEMENT_ATTEMPTS; ++attempt) {
    auto settled = co_await trader.rpc.get_transaction(signature);
    if (!settled) {
      platform::log::warn(LOG_TARGET, "trade #{}: could not read settlement: {:#}", id, settled.error());
      co_return;
    }
    if (settled->is_null()) {
      co_await rt::sleep(trader.timing.settlement_retry);
      continue;
    }
    const Json& meta = member_or_null(*settled, "meta");
    const Json& post_balances = member_or_null(meta, "postTokenBalances");
    const Json& pre_balances = member_or_null(meta, "preTokenBalances");
    TradeRecord& record = trader.record_mut(id);
    // Without both lists the change is unknown, not zero.
    if (post_balances.is_array() && pre_balances.is_array()) {
      const double post = sum_token_balance(post_balances, owner);
      const double pre = sum_token_balance(pre_balances, owner);
      record.fill_price = (side == TradeSide::Sell ? post - pre : pre - post) / size_sol;
    }
    // An unreadable fee is unknown, not free.
    if (const Json& fee = member_or_null(meta, "fee"); fee.is_number_unsigned()) {
      record.fee_sol = static_cast<double>(fee.get<std::uint64_t>()) / LAMPORTS_PER_SOL;
    }
    co_return;
  }
}

}  // namespace

double sum_token_balance(const Json& balances, std::string_view owner) {
  double total = 0;
  if (!balances.is_array()) return total;
  for (const Json& entry : balances) {
    const Json& entry_owner = member_or_null(entry, "owner");
    const Json& mint = member_or_null(entry, "mint");
    if (!entry_owner.is_string() || entry_owner.get_ref<const std::string&>() != owner) continue;
    if (!mint.is_string() || mint.get_ref<const std::string&>() != jupiter::USDT_MINT) continue;
    const Json& amount = member_or_null(member_or_null(entry, "uiTokenAmount"), "uiAmount");
    if (amount.is_number()) total += amount.get<double>();
  }
  return total;
}

std::vector<std::string> last_log_lines(const std::vector<std::string>& lines, std::size_t n) {
  const std::size_t skip = lines.size() > n ? lines.size() - n : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()};
}

rt::Error wrap_signing_error(const rt::Error& error) {
  return rt::Error(fmt::format("signing: {}", error.message), error.causes);
}

boost::asio::awaitable<Result<TradeStatus>> execute_trade(Trader& trader, std::uint64_t id, TradeSide side,
                                                          double size_sol, bool live) {
  if (auto refusal = check_before_quote(trader, side, size_sol, live)) co_return TradeStatus::rejected(*refusal);
  const std::string owner = trader.keypair->address();
  const std::uint16_t slippage_bps = trader.config.max_slippage_bps;

  auto quote = co_await jupiter::request_quote(trader.jupiter, trader.client, side, size_sol, slippage_bps);
  if (!quote) co_return rt::fail(std::move(quote.error()));
  if (auto mismatch = jupiter::check_quote(quote->quote, side, jupiter::lamports_of(size_sol), slippage_bps)) {
    co_return TradeStatus::rejected(*mismatch);
  }
  trader.record_mut(id).quoted_price = quote->usdt_amount / size_sol;
  if (side == TradeSide::Buy && trader.state.usdt_balance) {
    const double most = quote->usdt_amount * (1.0 + slippage_bps / 10'000.0);
    if (!(most <= *trader.state.usdt_balance)) {
      co_return TradeStatus::rejected(fmt::format("not enough USDT: have {}, need up to {}",
                                                  text::fixed(*trader.state.usdt_balance, 2), text::fixed(most, 2)));
    }
  }

  auto swap = co_await jupiter::request_swap_transaction(trader.jupiter, trader.client, std::move(quote->quote),
                                                         owner, trader.config.max_priority_fee_lamports);
  if (!swap) co_return rt::fail(std::move(swap.error()));
  auto transaction = sign_swap(trader, swap->transaction);
  if (!transaction) co_return rt::fail(std::move(transaction.error()));

  trader.set_status(id, TradeStatus::simulating());
  auto simulation = co_await trader.rpc.simulate_transaction(transaction->base64);
  if (!simulation) co_return rt::fail(std::move(simulation.error()));
  if (simulation->err) {
    const std::vector<std::string> tail = last_log_lines(simulation->logs, SIMULATION_LOG_LINES);
    co_return TradeStatus::failed(
        fmt::format("simulation: {} {}", platform::json::compact(*simulation->err), fmt::join(tail, " | ")));
  }
  if (!live) co_return TradeStatus::simulated();

  // From here the size counts against the day, whatever becomes of the
  // transaction: a send that fails may still have reached the network. Only
  // a send the node refused, or one that never left, ends the trade here;
  // any other is followed by the transaction's own signature.
  if (auto counted = trader.daily.add(size_sol); !counted) co_return rt::fail(std::move(counted.error()));
  trader.state.live_today_sol = trader.daily.today_sol();

  auto answer = co_await trader.rpc.send_transaction(transaction->base64);
  if (!answer) co_return rt::fail(std::move(answer.error()));
  const std::string& signature = transaction->signature;
  check_send_answer(id, *answer, signature);
  trader.record_mut(id).signature = signature;
  trader.set_status(id, TradeStatus::confirming());

  TradeStatus outcome = co_await confirm(trader, signature, transaction->base64, swap->last_valid_block_height);
  if (outcome.kind == TradeStatus::Kind::Confirmed) {
    co_await read_settlement(trader, id, signature, owner, side, size_sol);
  }
  co_return outcome;
}

}  // namespace tolvane_core::trade
