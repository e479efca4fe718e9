/*
 * Copies three published channel values into reactive cells on a timer and builds the root element
 * tree from those cells. App makes its AppState on the first render, provides the tab and the
 * assistant flag as contexts, starts the copy task, then reads the cells with get(), which ties
 * its next render to their next write. sync_tick checks for a change before writing, so a quiet
 * tick leaves the tree alone. Clicks come in from the other side: callbacks set the tab or a flag
 * cell, and the render that follows picks its branch from them.
 */
#include "src/app.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/rt/interval.hpp"
#include "platform/ui/task.hpp"
#include "src/app_parts.hpp"

namespace tolvane {

namespace ui = platform::ui;
namespace model = tolvane_core::model;
namespace scanner = tolvane_core::scanner;
using components::Tab;
using ui::Element;
using ui::el;

namespace {

constexpr std::string_view SUBTITLE = "5 exchanges + Jupiter on-chain \u00b7 net edges pay the taker fee on both legs";
constexpr std::size_t MINT_PREFIX = 6;

// The first `count` characters of UTF-8 text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so they are skipped and the cut falls
    // before a lead byte, not inside a character. With count 2, "aéb" (bytes 61 C3 A9 62) counts
    // 61 and C3, then stops at 62, and i = 3 keeps "aé".
    if ((byte & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, i);
}

std::size_t new_since_start(const scanner::ScanSnapshot& scan) {
  std::size_t count = 0;
  for (const auto& row : scan.rows) count += row.new_since_start ? 1 : 0;
  return count;
}

// Everything App keeps between renders. Made once, so that the callbacks
// handed to the children stay the same objects and equal props stay equal.
struct AppState {
  MirrorCells cells{ui::Signal(model::MarketSnapshot{}), ui::Signal(trade::TradeState{}),
                    ui::Signal(scanner::ScanSnapshot{})};
  components::TabCell tab{Tab::MarketView};
  components::mcp::McpOpen mcp{ui::Signal(false)};
  ui::Signal<bool> settings_open{false};
  ui::Callback<void()> open_settings;
  ui::Callback<void()> close_settings;
  ui::Callback<void()> open_mcp_window;
};

AppState make_state() {
  AppState state;
  // The callbacks hold copies of the signals, and a copy refers to the same cell as the field it
  // came from. That is why a set() made here is seen by App's get(), even after `state` has been
  // returned and moved into its lasting place.
  state.open_settings = [open = state.settings_open] { open.set(true); };
  state.close_settings = [open = state.settings_open] { open.set(false); };
  state.open_mcp_window = [mcp = state.mcp] { mcp.open.set(true); };
  return state;
}

Element tab_button(const components::TabCell& tab, Tab which, Tab current, std::string label) {
  return el("button")
      .cls(which == current ? "omnera-tab omnera-on" : "omnera-tab")
      .text(std::move(label))
      .on_click([tab, which] { tab.set(which); });
}

Element tabs(const AppState& state, const model::MarketSnapshot& snapshot, std::size_t new_tokens, Tab current) {
  // The badge depends on the count and not on the open tab, so it shows from the market view too,
  // and it is absent at zero.
  Element listings = tab_button(state.tab, Tab::NewListings, current, "New listings");
  listings.add_if(new_tokens > 0, [&] {
    return el("span")
        .cls("tab-count")
        .title("Tokens that appeared since the app started")
        .text(std::to_string(new_tokens));
  });
  return el("div")
      .cls("omnera-tabs")
      .add(tab_button(state.tab, Tab::MarketView, current, snapshot.selected.value_or("Market")))
      .add(std::move(listings));
}

Element nothing_followed() {
  return el("div")
      .cls("card empty")
      .add(el("h2").text("Nothing followed"))
      .add(el("p").cls("muted").text("Add a crypto on the left, e.g. BTC, ETH or JUP."));
}

Element market_view(const model::MarketSnapshot& snapshot, const std::string& symbol,
                    const ui::Signal<trade::TradeState>& trade) {
  const model::AssetDetail& detail = snapshot.detail;
  Element heading = el("header").cls("top").add(el("h1").text(fmt::format("{} / USDT", symbol)));
  heading.add(el("span").cls("muted").text(std::string(SUBTITLE)));
  // The selected symbol may have no row among the assets. The heading then goes without its
  // Jupiter line, and since the lambda dereferences `row`, it may run only when the search found
  // one.
  const auto row = std::ranges::find(snapshot.assets, symbol, &model::AssetSummary::symbol);
  heading.add_if(row != snapshot.assets.end(),
                 [&] { return el("span").cls("muted small").text(jupiter_line(*row)); });

  Element view = ui::fragment({});
  view.add(std::move(heading));
  view.add(el("section").cls("venues").add(app_parts::venue_cards(detail)));
  view.add(el("section").cls("middle").add(app_parts::routes(detail)).add(app_parts::lead_lag(detail)));
  if (symbol == "SOL") {
    // Read only here: the trade state re-renders App only while the panel is shown.
    view.add(app_parts::trade_panel(trade.get()));
  } else {
    view.add(app_parts::trading_note());
  }
  view.add(app_parts::event_log("Events", detail.events));
  return view;
}

}  // namespace

namespace {

// Cells handed in come with their own copy; App's own cells get ui_sync_task.
boost::asio::awaitable<void> copy_unless_given(MirrorReceivers from, MirrorCells to, bool given) {
  // The arguments are taken by value because a coroutine can outlive the call that started it.
  // When cells were given it finishes at once, so a second writer does not compete with the
  // launcher's own copy.
  if (!given) co_await ui_sync_task(std::move(from), std::move(to));
}

}  // namespace

std::string jupiter_line(const model::AssetSummary& row) {
  if (!row.jupiter) return "Jupiter: no Solana token";
  // The ellipsis follows the prefix whatever the mint's length: name X with mint ABCDEFGH gives
  // "Jupiter: X (ABCDEF…)".
  return fmt::format("Jupiter: {} ({}\u2026)", row.jupiter->name, first_chars(row.jupiter->mint, MINT_PREFIX));
}

SyncWrites sync_tick(MirrorReceivers& from, const MirrorCells& to) {
  SyncWrites wrote;
  // The channel is locked only for the copy; the comparison runs outside.
  model::MarketSnapshot snapshot = from.snapshot.get();
  // Writing an equal value would still count as a write and render App again, up to ten times a
  // second at the default period.
  if (!(snapshot == to.snapshot.peek())) {
    to.snapshot.set(std::move(snapshot));
    wrote.snapshot = true;
  }
  trade::TradeState trade = from.trade.get();
  if (!(trade == to.trade.peek())) {
    to.trade.set(std::move(trade));
    wrote.trade = true;
  }
  // A closed channel reports an error here: the cell keeps its last value.
  const auto scan_changed = from.scan.has_changed();
  // The result is tested before it is dereferenced, as it may hold an error instead of a flag.
  // get_and_update also marks the value as taken; a plain get() would leave has_changed true and
  // copy the same scan on each later tick.
  if (scan_changed && *scan_changed) {
    to.scan.set(from.scan.get_and_update());
    wrote.scan = true;
  }
  return wrote;
}

boost::asio::awaitable<void> ui_sync_task(MirrorReceivers from, MirrorCells to, std::chrono::milliseconds period) {
  platform::rt::Interval ticks(ui::ui_executor(), period, platform::rt::MissedTick::Burst);
  for (;;) {
    // `from` lives in the coroutine frame across ticks, which is what lets the scan receiver
    // remember the value it took last.
    co_await ticks.tick();
    sync_tick(from, to);
  }
}

Element App() {
  auto& snapshot_rx = ui::use_context<SnapshotRx>();
  auto& trade_state_rx = ui::use_context<TradeStateRx>();
  auto& scan_rx = ui::use_context<ScanRx>();
  // A launcher that drives the copy itself (a benchmark) hands App its cells.
  const MirrorCells* given = ui::try_use_context<MirrorCells>();
  const AppState& state = ui::use_once([given] {
    AppState made = make_state();
    // The given cells replace the new ones inside the once-only initialiser, before the task
    // copies state.cells and before the first get(). Cells provided at a later render would
    // therefore not be picked up.
    if (given) made.cells = *given;
    return made;
  });
  ui::provide_context(state.tab);
  ui::provide_context(state.mcp);
  ui::use_task([from = MirrorReceivers{snapshot_rx, trade_state_rx, scan_rx}, to = state.cells, given]() {
    return copy_unless_given(from, to, given != nullptr);
  });
  const omnera::ui::theme::Theme theme = app_parts::use_theme();

  const model::MarketSnapshot& snapshot = state.cells.snapshot.get();
  const scanner::ScanSnapshot& scan = state.cells.scan.get();
  const Tab tab = state.tab.get();
  const bool settings_open = state.settings_open.get();

  Element content = ui::fragment({});
  // The listings tab comes first, so it works with nothing selected. The last branch may
  // dereference `selected` because the one before it took the empty case.
  if (tab == Tab::NewListings) {
    std::vector<std::string> followed;
    followed.reserve(snapshot.assets.size());
    for (const auto& row : snapshot.assets) followed.push_back(row.symbol);
    content.add(app_parts::new_listings(scan, std::move(followed)));
  } else if (!snapshot.selected) {
    content.add(nothing_followed());
  } else {
    content.add(market_view(snapshot, *snapshot.selected, state.cells.trade));
  }

  Element page = ui::fragment({});
  page.add(app_parts::banners());
  page.add(app_parts::header(state.open_settings, state.open_mcp_window));
  page.add(app_parts::toolbar(tabs(state, snapshot, new_since_start(scan), tab)));
  // The settings window is in the tree only while its flag is set; mcp_window is added on each
  // render, and its flag travels through the context.
  page.add_if(settings_open, [&] { return app_parts::settings_window(theme, state.close_settings); });
  page.add(el("div")
               .cls("layout")
               .add(app_parts::watchlist(snapshot))
               .add(app_parts::mcp_window())
               .add(el("main").cls("app").add(std::move(content))));
  return page;
}

}  // namespace tolvane
