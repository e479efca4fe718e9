/*
 * Builds the quote and swap requests for one trade and checks what comes back before it is used.
 * request_values fixes, per side, the mints, the swap mode and which quote members hold the USDT
 * and SOL amounts, so that request_quote and check_quote read the same fields. The caller runs
 * request_quote, then check_quote, and passes the accepted quote to request_swap_transaction,
 * which returns the decoded transaction still to be signed. Each request first waits for the
 * shared budget, and every missing or malformed answer field that is needed ends in an error or a
 * mismatch text.
 */
#include "core/trade/jupiter.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/json/tree.hpp"
#include "platform/json/write.hpp"

namespace tolvane_core::trade::jupiter {

namespace net = platform::net;
using platform::rt::fail;

namespace {

// Returns null both for a missing key and for a value that isn't an object, so the callers can
// chain it with the parsers below without checking first. The pointer refers into `object` and
// lasts only as long as it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON text holding a decimal number: digits with an optional point and
// fraction, nothing else.
std::optional<double> decimal_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // The scan comes before from_chars because that would also take a sign, an exponent or "inf". A
  // lone "." passes the scan, and the digit count rejects it.
  std::size_t digits = 0;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' && !point) point = true;
    else return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// A JSON text holding an unsigned integer in decimal digits.
std::optional<std::uint64_t> integer_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::uint64_t out = 0;
  // from_chars takes no minus sign for an unsigned type and reports a value beyond 64 bits as an
  // error. The end check refuses trailing text, so "12.5" is no integer.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Folds a transport failure, an error status and a body that isn't JSON into one error result, so
// callers only look at the members of a parsed answer.
boost::asio::awaitable<Result<Json>> send_for_json(net::HttpClient http, net::HttpRequest request) {
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  auto response = net::error_for_status(std::move(*sent));
  if (!response) co_return fail(std::move(response.error()));
  auto body = platform::json::parse_tree(response->body);
  if (!body) co_return fail(std::move(body.error()).context("error decoding response body"));
  co_return std::move(*body);
}

std::string mismatch(std::string_view what) { return fmt::format("quote does not match the order: {}", what); }

}  // namespace

SwapRequestValues request_values(TradeSide side) {
  // The amount sent is always the SOL side. A Sell fixes what goes in and leaves the USDT received
  // open; a Buy fixes what comes out and leaves the USDT paid open.
  if (side == TradeSide::Sell) return {WSOL_MINT, USDT_MINT, "ExactIn", "outAmount", "inAmount"};
  return {USDT_MINT, WSOL_MINT, "ExactOut", "inAmount", "outAmount"};
}

std::uint64_t lamports_of(double size_sol) {
  // NaN would pass the upper bound check below, since every comparison with it is false, so it is
  // caught here.
  if (std::isnan(size_sol) || size_sol <= 0) return 0;
  double lamports = std::round(size_sol * LAMPORTS_PER_SOL);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (lamports >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Converting a double outside the target's range is undefined, so this cast relies on both
  // checks above. A size of 0.5 gives 500000000.
  return static_cast<std::uint64_t>(lamports);
}

boost::asio::awaitable<Result<Quote>> request_quote(Client jupiter, net::HttpClient http, TradeSide side,
                                                    double size_sol, std::uint16_t max_slippage_bps) {
  const SwapRequestValues values = request_values(side);
  co_await jupiter->acquire(1);
  net::HttpRequest request = jupiter->get(QUOTE_PATH)
                                 .with_query("inputMint", values.input_mint)
                                 .with_query("outputMint", values.output_mint)
                                 .with_query("amount", std::to_string(lamports_of(size_sol)))
                                 .with_query("swapMode", values.swap_mode)
                                 .with_query("slippageBps", std::to_string(max_slippage_bps));
  auto quote = co_await send_for_json(std::move(http), std::move(request));
  if (!quote) co_return fail(std::move(quote.error()));
  // The USDT amount arrives as text in the token's smallest unit: "1500000" becomes 1.5 USDT.
  auto units = decimal_text(member(*quote, values.usdt_member));
  if (!units) co_return fail(fmt::format("quote has no {}", values.usdt_member));
  co_return Quote{std::move(*quote), *units / USDT_UNITS};
}

std::optional<std::string> check_quote(const Json& quote, TradeSide side, std::uint64_t amount_lamports,
                                       std::uint16_t max_slippage_bps) {
  const SwapRequestValues values = request_values(side);
  const auto text_is = [&](std::string_view key, std::string_view expected) {
    const Json* value = member(quote, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
  };
  if (!text_is("inputMint", values.input_mint)) return mismatch(fmt::format("inputMint is not {}", values.input_mint));
  if (!text_is("outputMint", values.output_mint)) {
    return mismatch(fmt::format("outputMint is not {}", values.output_mint));
  }
  if (!text_is("swapMode", values.swap_mode)) return mismatch(fmt::format("swapMode is not {}", values.swap_mode));
  // A missing or unparsable member yields an empty optional, which never equals a number, so it is
  // refused like a wrong amount.
  if (integer_text(member(quote, values.amount_member)) != amount_lamports) {
    return mismatch(fmt::format("{} is not {}", values.amount_member, amount_lamports));
  }
  const Json* slippage = member(quote, "slippageBps");
  // A negative or fractional number isn't held as unsigned and is refused. A tighter slippage than
  // the one asked for is accepted.
  if (slippage == nullptr || !slippage->is_number_unsigned() || slippage->get<std::uint64_t>() > max_slippage_bps) {
    return mismatch(fmt::format("slippageBps is not at most {}", max_slippage_bps));
  }
  // The swap enforces otherAmountThreshold, not slippageBps: the least USDT
  // received (Sell) or the most USDT paid (Buy) must stay within the limit.
  auto usdt = integer_text(member(quote, values.usdt_member));
  auto threshold = integer_text(member(quote, "otherAmountThreshold"));
  if (!usdt || !threshold) return mismatch("no USDT amount or otherAmountThreshold");
  // A 64-bit USDT amount times about 10'000 can exceed 64 bits, so the products are formed in 128.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(*usdt);
  const unsigned __int128 limit_bps = max_slippage_bps;
  if (side == TradeSide::Sell) {
    // Rounded down, so a threshold that lost a fraction of a unit still passes: 1000001 units at
    // 50 basis points give 995000.995, and 995000 is accepted.
    const unsigned __int128 least = scaled * (10'000 - limit_bps) / 10'000;
    if (*threshold < least) return mismatch("otherAmountThreshold allows more slippage than configured");
  } else {
    // Rounded up for the same reason: 1000001 units at 50 basis points give 1005001.005, so up to
    // 1005002 is accepted.
    const unsigned __int128 most = (scaled * (10'000 + limit_bps) + 9'999) / 10'000;
    if (*threshold > most) return mismatch("otherAmountThreshold allows more slippage than configured");
  }
  return std::nullopt;
}

Json swap_request_body(const Json& quote, std::string_view owner, std::uint64_t max_priority_fee_lamports) {
  Json body = Json::object();
  // The quote goes back whole, including members that check_quote doesn't look at.
  body["quoteResponse"] = quote;
  body["userPublicKey"] = owner;
  body["dynamicComputeUnitLimit"] = true;
  Json level = Json::object();
  level["maxLamports"] = max_priority_fee_lamports;
  level["priorityLevel"] = "high";
  // The fee setting is a cap in lamports, taken from the caller, together with a priority level.
  body["prioritizationFeeLamports"] = Json{{"priorityLevelWithMaxLamports", std::move(level)}};
  return body;
}

boost::asio::awaitable<Result<SwapTransaction>> request_swap_transaction(Client jupiter, net::HttpClient http,
                                                                         Json quote, std::string owner,
                                                                         std::uint64_t max_priority_fee_lamports) {
  // The arguments are taken by value, so the coroutine owns the quote and the owner's address
  // across this wait, whatever the caller does with its own.
  co_await jupiter->acquire(1);
  std::string body = platform::json::compact(swap_request_body(quote, owner, max_priority_fee_lamports));
  net::HttpRequest request = jupiter->post(SWAP_PATH).with_json(std::move(body));
  auto answer = co_await send_for_json(std::move(http), std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  const Json* text = member(*answer, "swapTransaction");
  if (text == nullptr || !text->is_string()) co_return fail("swap response has no transaction");
  auto bytes = platform::crypto::base64_decode(text->get_ref<const std::string&>());
  if (!bytes) co_return fail(std::move(bytes.error()).context("swap transaction is not base64"));
  const Json* height = member(*answer, "lastValidBlockHeight");
  // The height is required because confirmation compares the chain's block height with it to tell
  // when the transaction can no longer land.
  if (height == nullptr || !height->is_number_unsigned()) co_return fail("swap response has no lastValidBlockHeight");
  co_return SwapTransaction{std::move(*bytes), height->get<std::uint64_t>()};
}

}  // namespace tolvane_core::trade::jupiter
