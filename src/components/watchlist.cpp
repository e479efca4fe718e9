/*
 * Draws the watchlist column from its props and turns clicks and form submissions into market
 * commands. Watchlist makes one command callback around the market channel and shares it between
 * the rows and the add form. render_watch_items drops repeated symbols and gives each remaining
 * row its handlers, and WatchItem lays a row out with the help of the small chip, count and note
 * builders. Nothing here edits the list itself: a row appears, goes or becomes active when new
 * props arrive. The text being typed is the one piece of state the column keeps.
 */
#include "src/components/watchlist.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/venue_card.hpp"

namespace tolvane::components::watchlist {

namespace ui = platform::ui;
using platform::text::signed_fixed;
using tolvane_core::listings::CoinAdded;
using tolvane_core::listings::Delisted;
using tolvane_core::listings::GateListing;
using tolvane_core::listings::NotListed;
using tolvane_core::listings::PairAdded;
using tolvane_core::market::Add;
using tolvane_core::market::Remove;
using tolvane_core::market::Select;
using ui::el;
using ui::Element;

void send_market_cmd(MarketCmdTx& market_cmd_tx, MarketCmd command) {
  if (auto sent = market_cmd_tx.try_send(std::move(command)); !sent)
    platform::log::warn(LOG_TARGET, "watchlist command dropped: {}", sent.error().message);
}

// Compares each row with those already kept, so BTC, ETH, BTC yields pointers to the first two
// entries. The cost grows with the square of the list's length. The pointers lead into the
// caller's span, whose storage must stay alive and unmoved while they are used.
std::vector<const AssetSummary*> distinct_rows(std::span<const AssetSummary> assets) {
  std::vector<const AssetSummary*> rows;
  rows.reserve(assets.size());
  for (const AssetSummary& row : assets) {
    const bool seen = std::ranges::any_of(rows, [&](const AssetSummary* r) { return r->symbol == row.symbol; });
    if (!seen) rows.push_back(&row);
  }
  return rows;
}

namespace {

using CommandFn = ui::Callback<void(MarketCmd)>;

Element edge_chip(std::optional<double> bps) {
  Element chip = el("span").title("Best gross edge between two venues");
  if (!bps) return std::move(chip).cls("edge muted").text(std::string(venue_card::MISSING));
  // A basis point is a hundredth of a percent, hence the division by 100: 25 bps is 0.25 %. Zero
  // and negative edges keep the plain "edge" class.
  return std::move(chip)
      .cls(*bps > 0 ? "edge pos" : "edge")
      .text(signed_fixed(*bps, 1) + " bps (" + signed_fixed(*bps / 100.0, 3) + " %)");
}

Element venue_count(const AssetSummary& row) {
  Element count = el("span").title("Venues quoting now / venues listing it");
  // An asset that no venue lists gets an error instead of "0/0", while one that is listed but has
  // no fresh quotes still shows a count such as "0/3".
  if (row.venues_listing == 0) return std::move(count).cls("error").text("none");
  return std::move(count).cls("muted").text(std::to_string(row.venues_fresh) + "/" + std::to_string(row.venues_listing));
}

// The note under a row while Gate does not trade the pair yet (or no more).
Element gate_note(const std::optional<GateListing>& gate) {
  if (!gate) return {};
  // The explicit return type is needed because std::visit wants one type from every alternative,
  // and a string literal and nullptr would deduce different ones. A state without a branch of its
  // own falls through to nullptr, so a newly added state compiles and shows no note.
  const char* cls = std::visit(
      [](const auto& state) -> const char* {
        using S = std::decay_t<decltype(state)>;
        // The parameter is a const reference, so S must be the decayed type or these comparisons
        // would never match.
        if constexpr (std::is_same_v<S, NotListed> || std::is_same_v<S, Delisted>) return "item-note small muted";
        else if constexpr (std::is_same_v<S, CoinAdded> || std::is_same_v<S, PairAdded>) return "item-note small listing";
        else return nullptr;
      },
      gate->state);
  if (!cls) return {};
  return el("div").cls(cls).title(gate->long_text()).text(gate->short_text());
}

std::vector<Element> render_watch_items(const WatchlistProps& props, const CommandFn& command, const TabCell& tab) {
  // Fresh handlers on every render: each row renders whenever the column does.
  SymbolHandler select_item = [command, tab](std::string symbol) {
    // Queues the selection and then switches the tab at once, without waiting for a snapshot that
    // carries the new selection.
    command(Select{std::move(symbol)});
    tab.set(Tab::MarketView);
  };
  SymbolHandler remove_item = [command](std::string symbol) { command(Remove{std::move(symbol)}); };

  std::vector<Element> items;
  for (const AssetSummary* row : distinct_rows(props.assets)) {
    const bool selected = props.selected && *props.selected == row->symbol;
    // The summary is copied into the item's props, so the pointer from distinct_rows is needed
    // only inside this loop.
    items.push_back(ui::component(WatchItem, WatchItemProps{*row, selected, select_item, remove_item}).key(row->symbol));
  }
  return items;
}

}  // namespace

Element Watchlist(const WatchlistProps& props) {
  auto add_text = ui::use_signal(std::string());
  MarketCmdTx& market_cmd_tx = ui::use_context<MarketCmdTx>();
  const TabCell tab = ui::use_context<TabCell>();
  // The callback holds its own copy of the sender. The lambda is mutable because send_market_cmd
  // takes that copy by non-const reference.
  const CommandFn& command =
      ui::use_once([&] { return CommandFn([tx = market_cmd_tx](MarketCmd cmd) mutable { send_market_cmd(tx, std::move(cmd)); }); });

  // Blank input returns early and sends nothing. Otherwise the field is cleared right after the
  // command is handed over. The letter case is left as typed.
  auto submit_add = [add_text, command] {
    std::string symbol = platform::text::trim_unicode(add_text.peek());
    if (symbol.empty()) return;
    command(Add{std::move(symbol)});
    add_text.set(std::string());
  };
  // The input's value attribute reads the same signal this handler writes, which is how clearing
  // the signal in submit_add empties the field.
  auto edit_add_input = [add_text](const ui::Event& event) { add_text.set(event.value); };
  // While an add is pending, both the input and the button are disabled.
  const bool busy = props.adding.has_value();

  Element column = el("aside")
                       .cls("watchlist")
                       .add(el("h3").cls("watchlist-head").text("Watchlist"))
                       .add(el("ul").add(render_watch_items(props, command, tab)));
  // The paragraph is built in a lambda, not passed ready-made, because dereferencing an empty
  // adding would be undefined behaviour. The error line below does the same.
  column.add_if(busy, [&] { return el("p").cls("muted small").text("Adding " + *props.adding + "\u2026"); });
  column.add(el("form")
                 .cls("add")
                 .on_submit(submit_add, {.prevent_default = true})
                 .add(el("input")
                          .attr("type", "text")
                          .attr("placeholder", "Add: BTC, ETH, JUP\u2026")
                          .attr("value", add_text.get())
                          .flag("disabled", busy)
                          .on_input(edit_add_input))
                 .add(el("button").cls("btn").attr("type", "submit").flag("disabled", busy).text("Add")));
  column.add_if(props.error.has_value(), [&] { return el("p").cls("error small").text(*props.error); });
  column.add(el("p").cls("muted small").text(
      "Priced against USDT on each exchange. Jupiter joins when the symbol is a verified Solana token."));
  return column;
}

Element WatchItem(const WatchItemProps& props) {
  const AssetSummary& row = props.row;
  auto on_select = props.on_select;
  auto on_remove = props.on_remove;
  // The whole list item selects on click, and the remove button sits inside it. The button
  // therefore stops propagation; without that, removing a symbol would also select it and switch
  // the tab. The handlers capture copies of the callback and the symbol, so they don't depend on
  // props after the render.
  return el("li")
      .cls(props.selected ? "item active" : "item")
      .on_click([on_select, symbol = row.symbol] { on_select(symbol); })
      .add(el("div")
               .cls("item-top")
               .add(el("strong").text(row.symbol))
               .add(el("span").cls("num").text(venue_card::price_text(row.price_usd))))
      .add(el("div")
               .cls("item-bottom small")
               .add(edge_chip(row.best_gross_bps))
               .add(venue_count(row))
               .add(el("button")
                        .cls("remove")
                        .title("Stop following " + row.symbol)
                        .on_click([on_remove, symbol = row.symbol] { on_remove(symbol); }, {.stop_propagation = true})
                        .text("\u00d7")))
      .add(gate_note(row.gate));
}

}  // namespace tolvane::components::watchlist
