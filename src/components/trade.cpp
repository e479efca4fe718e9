/*
 * Draws the on-chain trading card from a TradeState and turns clicks into TradeCmd values. State
 * flows in through props; commands flow out through a sender taken from the context, wrapped in
 * one callback that the wallet, mode and trade buttons share. A click does not itself alter the
 * shown wallet, mode or trade list: those change when new props arrive. The panel keeps just the
 * typed size, its error and the pending live confirmation. The formatting functions work on plain
 * values, and TradeRow uses them to show one trade.
 */
#include "src/components/trade.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/hooks.hpp"

#ifndef TOLVANE_EXPLORER_URL
// A build may define another explorer; transaction_link appends "/tx/" and the signature, so the
// value is given without a trailing slash.
#define TOLVANE_EXPLORER_URL "https://solscan.io"
#endif

namespace tolvane::components::trade {

namespace ui = platform::ui;
namespace core = tolvane_core::trade;
using platform::text::fixed;
using platform::text::shortest;
using ui::el;
using ui::Element;

inline constexpr std::string_view MISSING = "\u2013";

std::string_view explorer_url() { return TOLVANE_EXPLORER_URL; }

// Offers the command once: if the channel does not take it, it is logged and dropped, and the
// caller gets no result to act on.
void send_trade_cmd(TradeCmdTx& trade_cmd_tx, TradeCmd command) {
  if (auto sent = trade_cmd_tx.try_send(std::move(command)); !sent) {
    platform::log::warn(LOG_TARGET, "trade command dropped: {}", sent.error().message);
  }
}

std::string format_optional_number(std::optional<double> value, std::uint16_t decimals) {
  return value ? fixed(*value, decimals) : std::string(MISSING);
}

// Aims at six significant digits, within 2 to 10 decimals. floor(log10(price)) is the exponent k,
// and 5 - k gives the decimals: 150.25 has k = 2 and gets 3, 0.00123 has k = -3 and gets 8, 25000
// has k = 4 and is raised from 1 to 2. Zero, negative and NaN prices skip the logarithm and keep
// 2.
std::string format_price(double price) {
  int decimals = 2;
  if (price > 0) {
    const double k = std::floor(std::log10(price));
    // An infinite price has an infinite exponent; the clamps bring it into range before the cast
    // to int, which would otherwise be undefined.
    const double clamped = std::clamp(k, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    decimals = static_cast<int>(std::clamp(5.0 - clamped, 2.0, 10.0));
  }
  return fixed(price, decimals);
}

// Reduces the node's URL to host and port for display; paths and queries, which can hold access
// keys, are left out. They are cut first, so an @ inside them is not taken for the end of the user
// info, and the last remaining @ counts, so one inside a password does no harm.
// "u:p@node:8899/v1?k=x" gives "node:8899".
std::string rpc_host(std::string_view rpc_url) {
  std::string_view rest = rpc_url;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  // A user name and password before the host are credentials, not a place.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string short_signature(std::string_view signature) {
  if (signature.size() < 13) return std::string(signature);
  return fmt::format("{}\u2026{}", signature.substr(0, 4), signature.substr(signature.size() - 4));
}

// Checks form alone: the text decodes as base58 and has the byte length of a signature. It does
// not show that such a transaction exists.
bool is_signature(std::string_view text) {
  auto bytes = platform::crypto::base58_decode(text);
  return bytes && bytes->size() == platform::crypto::SIGNATURE_BYTES;
}

// Positive means worse than quoted, for either side. Quoted 150 and filled at 150.3, a buy gives
// 0.3 / 150 * 10000 = 20 bps; a sell gives -20, since it received more. Unless both prices are
// known there is no slip.
std::optional<double> slip_bps(const TradeRecord& record) {
  if (!record.quoted_price || !record.fill_price) return std::nullopt;
  const double quoted = *record.quoted_price;
  const double fill = *record.fill_price;
  const double worse = record.side == core::TradeSide::Buy ? fill - quoted : quoted - fill;
  return worse / quoted * 10'000;
}

std::string status_text(const TradeStatus& status) {
  using Kind = TradeStatus::Kind;
  // There is no default label, so compilers that warn on unhandled enumerators point here when a
  // Kind is added. status.text is read for Rejected and Failed alone.
  switch (status.kind) {
    case Kind::Quoting: return "quoting\u2026";
    case Kind::Simulating: return "simulating\u2026";
    case Kind::Confirming: return "confirming\u2026";
    case Kind::Simulated: return "would succeed";
    case Kind::Confirmed: return "confirmed";
    case Kind::Rejected: return "rejected: " + status.text;
    case Kind::Failed: return "failed: " + status.text;
  }
  return {};
}

// Groups the seven kinds into four style words; TradeRow puts the result after "status " as a CSS
// class, so a renamed word needs the same change in the styles.
std::string_view status_kind(const TradeStatus& status) {
  using Kind = TradeStatus::Kind;
  switch (status.kind) {
    case Kind::Quoting:
    case Kind::Simulating:
    case Kind::Confirming: return "pending";
    case Kind::Simulated:
    case Kind::Confirmed: return "ok";
    case Kind::Rejected: return "warn";
    case Kind::Failed: return "error";
  }
  return "pending";
}

namespace {

using CommandFn = ui::Callback<void(TradeCmd)>;
using Kind = core::WalletStatus::Kind;

// The size as typed: white space around it allowed, then one number in the
// usual decimal notation.
std::optional<double> parse_size(std::string_view typed) {
  const std::string trimmed = platform::text::trim_unicode(typed);
  std::string_view text = trimmed;
  // std::from_chars accepts neither a leading plus nor leading white space, so both are removed
  // first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The number must use up the whole text: "0.1" and "1e-1" pass, while "0.1 SOL" and "0,1" do
  // not, as parsing stops early.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Element wallet_row(const TradeState& state, const CommandFn& command) {
  Element row = el("div").cls("wallet-row");
  // wallet.text changes meaning with the kind: where no wallet was found, the loaded wallet's
  // public key, or the error message.
  const std::string& text = state.wallet.text;
  switch (state.wallet.kind) {
    case Kind::Missing:
      row.add(el("span").cls("muted").text(fmt::format("No hot wallet at {}", text)))
          .add(el("button").cls("btn").on_click([command] { command(core::CreateWallet{}); }).text("Create hot wallet"))
          .add(el("span").cls("muted small").text("Fund it only with what you can afford to lose."));
      break;
    case Kind::Loaded:
      row.add(el("span").cls("muted").text("Wallet"))
          .add(el("code").cls("pubkey").title(text).text(text))
          .add(el("span").cls("num").text(format_optional_number(state.sol_balance, 4) + " SOL"))
          .add(el("span").cls("num").text(format_optional_number(state.usdt_balance, 2) + " USDT"))
          .add(el("button").cls("btn ghost").on_click([command] { command(core::Refresh{}); }).text("Refresh"));
      break;
    case Kind::Error: row.add(el("span").cls("error").text(text)); break;
  }
  return row;
}

// Shows one of three controls: leaving live mode takes one click, entering it takes two, and the
// first of those only sets confirming_live and sends nothing.
Element mode_control(const TradeState& state, const ui::Signal<bool>& confirming_live, const CommandFn& command) {
  if (state.live) {
    return el("button").cls("btn ghost").on_click([command] { command(core::SetLive{false}); }).text("Back to dry run");
  }
  if (confirming_live.get()) {
    return ui::fragment({
        el("span").cls("error").text("Real funds will be swapped."),
        el("button")
            .cls("btn danger")
            .on_click([confirming_live, command] {
              // Cleared along with the command: live mode hides the prompt without resetting it,
              // so a flag left true would show the confirmation at once on the return to dry run.
              confirming_live.set(false);
              command(core::SetLive{true});
            })
            .text("Confirm live"),
        el("button").cls("btn ghost").on_click([confirming_live] { confirming_live.set(false); }).text("Cancel"),
    });
  }
  return el("button")
      .cls("btn ghost")
      .flag("disabled", state.wallet.kind != Kind::Loaded)
      .on_click([confirming_live] { confirming_live.set(true); })
      .text("Enable live trading\u2026");
}

Element trade_table(const std::vector<TradeRecord>& trades) {
  Element head = el("tr");
  // These ten headers line up with the cells TradeRow adds, in the same order.
  for (const char* cell : {"Time", "Side", "Size", "Mode", "Quoted", "Fill", "Slip bps", "Fee SOL", "Status", "Tx"}) {
    const std::string_view name = cell;
    const bool num = name == "Size" || name == "Quoted" || name == "Fill" || name == "Slip bps" || name == "Fee SOL";
    Element th = el("th").text(cell);
    if (num) th.cls("num");
    head.add(std::move(th));
  }
  std::vector<Element> rows;
  rows.reserve(trades.size());
  for (const TradeRecord& record : trades) {
    // Keyed by record id, so a row stays with its trade when the list grows or shifts.
    rows.push_back(ui::component(TradeRow, TradeRowProps{record}).key(std::to_string(record.id)));
  }
  return el("table").cls("trades").add(el("thead").add(std::move(head))).add(el("tbody").add(std::move(rows)));
}

Element transaction_link(const std::optional<std::string>& signature) {
  // Only a real signature becomes an address: the text comes from the RPC
  // node, and a link is opened in the user's browser.
  if (!signature || !is_signature(*signature)) return {};
  std::string page = fmt::format("{}/tx/{}", explorer_url(), *signature);
  // The "#" with prevent_default keeps the click from navigating the app's own window;
  // open_external takes the page instead. The handler owns a copy of the address because it runs
  // after this call has returned.
  return el("a")
      .attr("href", "#")
      .title(*signature)
      .on_click([page] { ui::open_external(page); }, {.prevent_default = true})
      .text(short_signature(*signature));
}

}  // namespace

Element TradePanel(const TradePanelProps& props) {
  const TradeState& state = props.state;
  auto size_text = ui::use_signal(std::string("0.1"));
  auto confirming_live = ui::use_signal(false);
  auto size_error = ui::use_signal(std::optional<std::string>());
  TradeCmdTx& trade_cmd_tx = ui::use_context<TradeCmdTx>();
  // Built once, so the buttons share one callback across renders; it keeps its own copy of the
  // sender.
  const CommandFn& command = ui::use_once(
      [&] { return CommandFn([tx = trade_cmd_tx](TradeCmd cmd) mutable { send_trade_cmd(tx, std::move(cmd)); }); });

  auto submit_trade = [size_text, size_error, command](core::TradeSide side) {
    auto size = parse_size(size_text.peek());
    // Zero, negative and NaN sizes fail the comparison and lead to the same message as unreadable
    // text. Typing does not clear that message; the next accepted submit does.
    if (size && *size > 0) {
      size_error.set(std::nullopt);
      command(core::Trade{side, *size});
    } else {
      size_error.set(std::string("Enter a size in SOL, e.g. 0.1"));
    }
  };
  // Governs the two trade buttons; the wallet and mode buttons do not look at busy.
  const bool can_trade = state.wallet.kind == Kind::Loaded && !state.busy;

  Element controls =
      el("div")
          .cls("trade-controls")
          .add(el("label")
                   .cls("size")
                   .add(ui::text("Size"))
                   .add(el("input")
                            .attr("type", "number")
                            .attr("step", "0.1")
                            .attr("min", "0")
                            .attr("value", size_text.get())
                            .on_input([size_text](const ui::Event& event) { size_text.set(event.value); }))
                   .add(ui::text("SOL")))
          .add(el("button")
                   .cls("btn sell")
                   .flag("disabled", !can_trade)
                   .on_click([submit_trade] { submit_trade(core::TradeSide::Sell); })
                   .text("Sell SOL \u2192 USDT"))
          .add(el("button")
                   .cls("btn buy")
                   .flag("disabled", !can_trade)
                   .on_click([submit_trade] { submit_trade(core::TradeSide::Buy); })
                   .text("Buy SOL with USDT"));
  if (state.busy) controls.add(el("span").cls("muted").text("working\u2026"));
  controls.add(el("span").cls("spacer")).add(mode_control(state, confirming_live, command));

  Element card =
      el("div")
          .cls(state.live ? "card trade live" : "card trade")
          .add(el("div")
                   .cls("trade-head")
                   .add(el("h3").text("On-chain \u00b7 Jupiter \u00b7 hot wallet"))
                   .add(state.live ? el("span").cls("badge live").text("LIVE")
                                   : el("span").cls("badge dry").text("DRY RUN")))
          .add(wallet_row(state, command))
          .add(el("p").cls("muted small").text(fmt::format(
              "Max {} SOL per trade \u00b7 live today {} / {} SOL \u00b7 slippage \u2264 {} bps",
              shortest(state.max_trade_sol), fixed(state.live_today_sol, 3), shortest(state.max_daily_sol),
              state.max_slippage_bps)))
          .add(el("p").cls("muted small").text(fmt::format("Jupiter {} \u00b7 RPC {} \u00b7 settings {}",
                                                           state.jupiter_label, rpc_host(state.rpc_url),
                                                           state.settings_path)))
          .add(std::move(controls));
  if (const auto& error = size_error.get()) card.add(el("p").cls("error small").text(*error));
  for (const std::string& line : state.errors) card.add(el("p").cls("error small").text(line));
  if (!state.trades.empty()) card.add(trade_table(state.trades));
  return card;
}

Element TradeRow(const TradeRowProps& props) {
  const TradeRecord& r = props.record;
  auto slip = slip_bps(r);
  const std::string status = status_text(r.status);
  return el("tr")
      .add(el("td").cls("muted").text(r.time))
      .add(el("td").text(r.side == core::TradeSide::Buy ? "Buy SOL" : "Sell SOL"))
      .add(el("td").cls("num").text(shortest(r.size_sol)))
      .add(el("td").text(r.live ? "live" : "dry"))
      .add(el("td").cls("num").text(r.quoted_price ? format_price(*r.quoted_price) : std::string(MISSING)))
      .add(el("td").cls("num").text(r.fill_price ? format_price(*r.fill_price) : std::string(MISSING)))
      .add(el("td").cls("num").text(slip ? platform::text::signed_fixed(*slip, 1) : std::string(MISSING)))
      .add(el("td").cls("num").text(format_optional_number(r.fee_sol, 6)))
      .add(el("td").cls(fmt::format("status {}", status_kind(r.status))).title(status).text(status))
      .add(el("td").add(transaction_link(r.signature)));
}

}  // namespace tolvane::components::trade
