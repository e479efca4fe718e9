/*
 * Draws the hot-wallet trading card from the trade state it is given and turns clicks into
 * commands. Each render builds the wallet line, limits, endpoints, controls, errors and trade list
 * afresh from that state, while the typed size, the confirmation step and the size error live in
 * signals that outlast a render. A click runs a handler that calls the shared command callback,
 * which passes the command to send_trade_cmd and on to the channel. No handler touches the trade
 * state, so live mode, balances and the busy mark change on screen only with new props.
 */
#include "src/components/trade/trade_panel.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/trade/trade_row.hpp"
#include "src/components/venue_card.hpp"

namespace tolvane::components::trade {

namespace ui = platform::ui;
using platform::text::fixed;
using platform::text::shortest;
using tolvane_core::trade::CreateWallet;
using tolvane_core::trade::Refresh;
using tolvane_core::trade::SetLive;
using tolvane_core::trade::Trade;
using tolvane_core::trade::TradeSide;
using tolvane_core::trade::WalletStatus;
using ui::el;
using ui::Element;

// try_send returns at once whether or not there is room, so a click handler never waits on the
// actor. The command is moved into the attempt and not kept, so after a failure the user has to
// click again; the log line is the only trace.
void send_trade_cmd(TradeCmdTx& trade_cmd_tx, TradeCmd command) {
  if (auto sent = trade_cmd_tx.try_send(std::move(command)); !sent)
    platform::log::warn(LOG_TARGET, "trade command dropped: {}", sent.error().message);
}

std::string format_optional_number(std::optional<double> value, std::uint16_t decimals) {
  if (!value) return std::string(venue_card::MISSING);
  return fixed(*value, decimals);
}

std::string rpc_host(std::string_view rpc_url) {
  std::string_view rest = rpc_url;
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
    rest.remove_prefix(scheme_end + 3);
  // This cut has to come before the search for "@": an "@" inside a path or query would otherwise
  // be taken for the end of the credentials, and part of the path would be shown as the host. With
  // no delimiter found, the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // What comes before the last "@" of the authority is user and password.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::optional<double> parse_size(std::string_view text) {
  const auto size = platform::text::parse_price(platform::text::trim_unicode(text));
  // The parser may hand back a number that is no usable size. Infinity fails the finite test, and
  // zero and negative numbers fail the comparison, so a Trade command built from this result
  // carries a positive finite size.
  if (!size || !std::isfinite(*size) || !(*size > 0)) return std::nullopt;
  return size;
}

namespace {

constexpr const char* SIZE_ERROR = "Enter a size in SOL, e.g. 0.1";

using Command = ui::Callback<void(TradeCmd)>;

// The panel's own cells, made on its first render and kept while it is on
// screen; a panel placed again starts afresh.
struct PanelCells {
  // Kept as the raw text, not a number, so half-typed input such as "0." stays in the field as it
  // is; it is parsed only when a trade button is clicked.
  ui::Signal<std::string> size_text{std::string("0.1")};
  ui::Signal<bool> confirming_live{false};
  // Set by a click with an unusable size and cleared by the next click with a usable one. Typing
  // alone leaves the message standing.
  ui::Signal<std::optional<std::string>> size_error{std::nullopt};
};

// The meaning of wallet.text depends on the kind: the place where no wallet was found, the public
// key of a loaded one, or the error message. Balances are absent until known and then read as the
// missing mark, not as zero.
Element wallet_row(const WalletStatus& wallet, const TradeState& state, const Command& command) {
  Element row = el("div").cls("wallet-row");
  switch (wallet.kind) {
    case WalletStatus::Kind::Missing:
      return std::move(row)
          .add(el("span").cls("muted").text(fmt::format("No hot wallet at {}", wallet.text)))
          .add(el("button").cls("btn").on_click([command] { command(CreateWallet{}); }).text("Create hot wallet"))
          .add(el("span").cls("muted small").text("Fund it only with what you can afford to lose."));
    case WalletStatus::Kind::Loaded:
      return std::move(row)
          .add(el("span").cls("muted").text("Wallet"))
          .add(el("code").cls("pubkey").title(wallet.text).text(wallet.text))
          .add(el("span").cls("num").text(format_optional_number(state.sol_balance, 4) + " SOL"))
          .add(el("span").cls("num").text(format_optional_number(state.usdt_balance, 2) + " USDT"))
          .add(el("button").cls("btn ghost").on_click([command] { command(Refresh{}); }).text("Refresh"));
    case WalletStatus::Kind::Error:
      return std::move(row).add(el("span").cls("error").text(wallet.text));
  }
  // Reached only if the kind holds none of the listed values; the row is then empty but still has
  // its place in the card.
  return row;
}

// The limits print in their shortest form and today's live total with three fixed decimals, so
// 0.25 used of 2 reads "0.250 / 2 SOL". These figures are for display: the size field is not
// compared with them here.
Element limits_line(const TradeState& state) {
  return el("p").cls("muted small").text(
      fmt::format("Max {} SOL per trade \u00b7 live today {} / {} SOL \u00b7 slippage \u2264 {} bps",
                  shortest(state.max_trade_sol), fixed(state.live_today_sol, 3), shortest(state.max_daily_sol),
                  state.max_slippage_bps));
}

// The RPC address must pass through rpc_host before it is shown, since the full address may carry
// an access token.
Element endpoints_line(const TradeState& state) {
  return el("p").cls("muted small").text(fmt::format("Jupiter {} \u00b7 RPC {} \u00b7 settings {}",
                                                     state.jupiter_label, rpc_host(state.rpc_url),
                                                     state.settings_path));
}

// Dry run at rest, dry run confirming, or live (whatever the confirmation
// flag holds): the published flag decides first. One slot, whichever it is.
Element mode_control(const TradeState& state, bool loaded, const PanelCells& cells, const Command& command) {
  // Going back to dry run takes one click, with no confirmation and no need for a loaded wallet;
  // only the way into live mode has the extra step.
  if (state.live)
    return el("button").cls("btn ghost").on_click([command] { command(SetLive{false}); }).text("Back to dry run");
  if (cells.confirming_live.get()) {
    return ui::fragment({})
        .add(el("span").cls("error").text("Real funds will be swapped."))
        .add(el("button")
                 .cls("btn danger")
                 .on_click([command, confirming = cells.confirming_live] {
                   // The step is closed before the command goes out. If the flag stayed set, a
                   // later return to dry run would open straight on "Confirm live"; and if the
                   // command is dropped, the user starts again from the enable button.
                   confirming.set(false);
                   command(SetLive{true});
                 })
                 .text("Confirm live"))
        .add(el("button")
                 .cls("btn ghost")
                 .on_click([confirming = cells.confirming_live] { confirming.set(false); })
                 .text("Cancel"));
  }
  return el("button")
      .cls("btn ghost")
      .flag("disabled", !loaded)
      .on_click([confirming = cells.confirming_live] { confirming.set(true); })
      .text("Enable live trading\u2026");
}

// Trading needs a loaded wallet and no work in progress. The mode switch gets only the loaded
// flag, so it stays usable while a trade is running.
Element trade_controls(const TradeState& state, const PanelCells& cells, const Command& command) {
  const bool loaded = state.wallet.kind == WalletStatus::Kind::Loaded;
  const bool can_trade = loaded && !state.busy;
  // Shared by both buttons. It captures the signals rather than their contents, so the size is
  // read at the moment of the click and not as it stood when the buttons were drawn.
  auto submit_trade = [cells, command](TradeSide side) {
    const auto size = parse_size(cells.size_text.peek());
    if (!size) {
      cells.size_error.set(SIZE_ERROR);
      return;
    }
    // Clears an earlier complaint first, so a corrected size does not go out with the old error
    // still on screen.
    cells.size_error.set(std::nullopt);
    command(Trade{side, *size});
  };

  Element controls = el("div").cls("trade-controls");
  controls.add(el("label")
                   .cls("size")
                   .text("Size")
                   .add(el("input")
                            .attr("type", "number")
                            .attr("step", "0.1")
                            .attr("min", "0")
                            .attr("value", cells.size_text.get())
                            .on_input([size_text = cells.size_text](const ui::Event& e) { size_text.set(e.value); }))
                   .text("SOL"));
  controls.add(el("button")
                   .cls("btn sell")
                   .flag("disabled", !can_trade)
                   .on_click([submit_trade] { submit_trade(TradeSide::Sell); })
                   .text("Sell SOL \u2192 USDT"));
  controls.add(el("button")
                   .cls("btn buy")
                   .flag("disabled", !can_trade)
                   .on_click([submit_trade] { submit_trade(TradeSide::Buy); })
                   .text("Buy SOL with USDT"));
  controls.add_if(state.busy, [] { return el("span").cls("muted").text("working\u2026"); });
  controls.add(el("span").cls("spacer"));
  controls.add(mode_control(state, loaded, cells, command));
  return controls;
}

// The titles stand in the same order as the cells that TradeRow adds, and the titles marked "num"
// match its numeric cells. A column added, moved or removed here needs the same change there.
Element trades_table(const std::vector<tolvane_core::trade::TradeRecord>& trades) {
  Element head = el("tr");
  for (const char* cell : {"Time", "Side", "Size", "Mode", "Quoted", "Fill", "Slip bps", "Fee SOL", "Status", "Tx"}) {
    // Comparing through a string_view compares the characters; == on the bare pointers would
    // compare addresses.
    const std::string_view name = cell;
    const bool number = name == "Size" || name == "Quoted" || name == "Fill" || name == "Slip bps" || name == "Fee SOL";
    Element th = el("th");
    if (number) th.cls("num");
    head.add(std::move(th).text(cell));
  }
  std::vector<Element> rows;
  rows.reserve(trades.size());
  for (const auto& record : trades)
    rows.push_back(ui::component(TradeRow, TradeRowProps{record}).key(std::to_string(record.id)));
  return el("table").cls("trades").add(el("thead").add(std::move(head))).add(el("tbody").add(std::move(rows)));
}

}  // namespace

Element TradePanel(const TradePanelProps& props) {
  const TradeState& state = props.state;
  const PanelCells& cells = ui::use_once([] { return PanelCells{}; });
  // The sender is taken once, when the panel first renders.
  const Command& command = ui::use_once([] {
    // The lambda owns its sender and is mutable because send_trade_cmd takes the sender by
    // non-const reference.
    return Command([tx = ui::use_context<TradeCmdTx>()](TradeCmd cmd) mutable { send_trade_cmd(tx, std::move(cmd)); });
  });

  // The card's class and the badge both follow the published live flag, so a click on "Confirm
  // live" does not show LIVE before the actor has taken it up.
  Element card = el("div").cls(state.live ? "card trade live" : "card trade");
  card.add(el("div")
               .cls("trade-head")
               .add(el("h3").text("On-chain \u00b7 Jupiter \u00b7 hot wallet"))
               .add(state.live ? el("span").cls("badge live").text("LIVE") : el("span").cls("badge dry").text("DRY RUN")));
  card.add(wallet_row(state.wallet, state, command));
  card.add(limits_line(state));
  card.add(endpoints_line(state));
  card.add(trade_controls(state, cells, command));
  const auto& size_error = cells.size_error.get();
  card.add_if(size_error.has_value(), [&] { return el("p").cls("error small").text(*size_error); });
  std::vector<Element> errors;
  for (const auto& line : state.errors) errors.push_back(el("p").cls("error small").text(line));
  card.add(std::move(errors));
  // With no trades the table is left out altogether, headings included.
  card.add_if(!state.trades.empty(), [&] { return trades_table(state.trades); });
  return card;
}

}  // namespace tolvane::components::trade
