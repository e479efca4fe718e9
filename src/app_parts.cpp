#include "src/app_parts.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/ui/hooks.hpp"

namespace tolvane::app_parts {

namespace ui = platform::ui;
namespace model = tolvane_core::model;
using ui::el;

// Stand-ins, each replaced by its component as that lands.

void use_theme() {}

Element banners() { return {}; }

Element header(const Callback<void()>& on_settings, const Callback<void()>& on_mcp) {
  return el("header")
      .cls("omnera-header")
      .add(el("strong").text("Tolvane"))
      .add(el("button").text("MCP").on_click([on_mcp] { on_mcp(); }))
      .add(el("button").text("Settings").on_click([on_settings] { on_settings(); }));
}

Element toolbar(Element tabs) { return el("div").cls("omnera-toolbar").add(std::move(tabs)); }

Element settings_window(const Callback<void()>& on_close) {
  return el("div").cls("card").add(el("button").text("\u00d7").on_click([on_close] { on_close(); }));
}

Element watchlist(const model::MarketSnapshot& snapshot) {
  std::vector<Element> items;
  for (const auto& row : snapshot.assets) items.push_back(el("li").key(row.symbol).cls("item").text(row.symbol));
  return el("aside").cls("watchlist").add(el("h3").cls("watchlist-head").text("Watchlist")).add(el("ul").add(std::move(items)));
}

Element mcp_window() { return {}; }

std::vector<Element> venue_cards(const model::AssetDetail& detail) {
  std::vector<Element> cards;
  for (std::size_t i = 0; i < detail.venues.size(); ++i) cards.push_back(el("div").cls("card venue"));
  return cards;
}

Element routes(const model::AssetDetail&) { return el("div").cls("card routes"); }

Element lead_lag(const model::AssetDetail&) { return el("div").cls("card lag"); }

Element trading_note() {
  return el("div").cls("card muted small").text(fmt::format("On-chain trading covers {}/USDT only for now.", "SOL"));
}

Element trade_panel() { return trading_note(); }

Element event_log(std::string title, const std::vector<tolvane_core::engine::LogEvent>&) {
  return el("div").cls("card events").add(el("h3").text(std::move(title)));
}

Element new_listings(const tolvane_core::scanner::ScanSnapshot&, std::vector<std::string>) {
  return el("header").cls("top").add(el("h1").text("New listings"));
}

}  // namespace tolvane::app_parts
