/*
 * Decides how far Gate has come with listing a coin and words that state for people.
 * `decide_gate_listing` turns the currency record, the optional pair and the current time into one
 * variant alternative. `short_text` and `long_text` then visit that variant, so wording never
 * influences the decision. `gate_api_url` separately supplies the API root.
 */
#include "core/listings.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::listings {

namespace {

// Inherits the call operator of each lambda, so `std::visit` picks the one matching the state
// held. A state without a matching lambda fails to compile, so a new alternative must be worded in
// both texts.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::string_view SHORT_TIME_PATTERN = "%d %b %H:%M";
constexpr std::string_view LONG_TIME_PATTERN = "%Y-%m-%d %H:%M";

}  // namespace

std::string GateListing::short_text() const {
  return std::visit(Overloaded{
                        [](const NotListed&) -> std::string { return "not on Gate"; },
                        [](const Delisted&) -> std::string { return "Gate: delisted"; },
                        [](const CoinAdded& c) -> std::string {
                          return c.deposits_open ? "Gate: deposits open" : "Gate: coin added";
                        },
                        [](const PairAdded& p) -> std::string {
                          // No start time is held when the pair's start is not ahead but its
                          // status does not permit buying either.
                          if (!p.buy_start) return "Gate: pair added";
                          return fmt::format("Gate: opens {}",
                                             platform::text::format_local_time(*p.buy_start, SHORT_TIME_PATTERN));
                        },
                        [](const PairTrading&) -> std::string { return "Gate: trading"; },
                    },
                    state);
}

std::string GateListing::long_text() const {
  return std::visit(Overloaded{
                        [](const NotListed&) -> std::string { return "Gate does not list the coin"; },
                        [](const Delisted&) -> std::string { return "Gate has delisted the coin"; },
                        [](const CoinAdded& c) -> std::string {
                          return c.deposits_open ? "Gate added the coin with deposits open, no USDT pair yet"
                                                 : "Gate added the coin, deposits closed, no USDT pair yet";
                        },
                        [](const PairAdded& p) -> std::string {
                          if (!p.buy_start) return "Gate added the USDT pair, trading not open yet";
                          return fmt::format("Gate added the USDT pair, buying opens {}",
                                             platform::text::format_local_time(*p.buy_start, LONG_TIME_PATTERN));
                        },
                        [](const PairTrading&) -> std::string { return "Gate trades the USDT pair"; },
                    },
                    state);
}

std::string gate_api_url() {
  // Trailing slashes go so that a path beginning with "/" can be appended without doubling it.
  std::string root = settings::outside_url(GATE_API_URL_VARIABLE, GATE_API_DEFAULT_URL);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

GateListing decide_gate_listing(const GateCurrency& currency, const std::optional<GatePair>& pair,
                                std::int64_t now_unix) {
  // The order of these tests matters: delisting overrides whatever the pair says, and the pair is
  // only read once it is known to exist.
  if (currency.delisted) return {Delisted{}};
  if (!pair) return {CoinAdded{.deposits_open = !currency.deposit_disabled}};
  // A future start outranks the trade status, so a pair already marked "tradable" still reads as
  // added. With a start of 1000, a `now_unix` of 999 reports the opening time, while 1000 leaves
  // the decision to the status. Both values must be in the same unit.
  if (pair->buy_start > now_unix) return {PairAdded{.buy_start = pair->buy_start}};
  if (pair->trade_status == "tradable" || pair->trade_status == "buyable") return {PairTrading{}};
  // Any other status counts as added but not open, and drops the start time because it is no
  // longer ahead.
  return {PairAdded{}};
}

}  // namespace tolvane_core::listings
