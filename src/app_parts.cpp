/*
 * Maps the root's data onto child elements. Most functions here pick the fields a component needs,
 * fill its props struct and pass both to ui::component; the venue cards and the trading note are
 * built directly instead. Nothing is kept between calls, so what a child receives depends on the
 * arguments, and on the theme hook where App passes its result on.
 */
#include "src/app_parts.hpp"

#include <utility>

#include <fmt/format.h>

#include "omnera/ui/banners.hpp"
#include "omnera/ui/header.hpp"
#include "omnera/ui/settings.hpp"
#include "omnera/ui/theme.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/event_log.hpp"
#include "src/components/lag.hpp"
#include "src/components/mcp.hpp"
#include "src/components/routes.hpp"
#include "src/components/trade.hpp"
#include "src/components/scanner/new_listings_panel.hpp"
#include "src/components/venue_card.hpp"
#include "src/components/watchlist.hpp"

namespace tolvane::app_parts {

namespace ui = platform::ui;
namespace model = tolvane_core::model;
namespace components = tolvane::components;
using ui::el;

// Forwards to the library's hook, so it belongs in a component's render, where App calls it, and
// not in a callback.
omnera::ui::theme::Theme use_theme() { return omnera::ui::theme::use_theme(); }

Element banners() {
  // No callbacks: the library records update offers and clicks itself.
  return ui::component(omnera::ui::banners::Banners, omnera::ui::banners::BannersProps{.with_telemetry = true});
}

// The callbacks become part of the props, so the caller should pass the same objects on each
// render. A lambda made afresh each time would make otherwise unchanged props differ.
Element header(const Callback<void()>& on_settings, const Callback<void()>& on_mcp) {
  return ui::component(omnera::ui::header::Header,
                       omnera::ui::header::HeaderProps{.on_settings = on_settings, .on_mcp = on_mcp});
}

Element toolbar(Element tabs) {
  return ui::component(omnera::ui::header::Toolbar, omnera::ui::header::ToolbarProps{std::move(tabs)});
}

Element settings_window(const omnera::ui::theme::Theme& theme, const Callback<void()>& on_close) {
  return ui::component(omnera::ui::settings::SettingsWindow,
                       omnera::ui::settings::SettingsWindowProps{.theme = theme, .on_close = on_close});
}

// Four fields are passed rather than the whole snapshot, so a change confined to `detail` leaves
// these props equal. They are positional and must follow the order of the props struct.
Element watchlist(const model::MarketSnapshot& snapshot) {
  return ui::component(components::watchlist::Watchlist,
                       components::watchlist::WatchlistProps{
                           snapshot.assets, snapshot.selected, snapshot.adding, snapshot.error});
}

Element mcp_window() { return ui::component(components::mcp::McpWindow); }

std::vector<Element> venue_cards(const model::AssetDetail& detail) {
  return components::venue_card::render_venue_cards(detail.venues);
}

Element routes(const model::AssetDetail& detail) {
  return ui::component(components::routes::RoutesPanel, components::routes::RoutesPanelProps{detail.routes});
}

// Venues without a measured lag are passed as well; LagPanel filters them out itself.
Element lead_lag(const model::AssetDetail& detail) {
  return ui::component(components::lag::LagPanel,
                       components::lag::LagPanelProps{detail.venues, detail.lead_lag, detail.moves_measured});
}

// The symbol named here has to agree with the one market_view compares against when it chooses
// between this note and the trade panel.
Element trading_note() {
  return el("div").cls("card muted small").text(fmt::format("On-chain trading covers {}/USDT only for now.", "SOL"));
}

Element trade_panel(const tolvane_core::trade::TradeState& state) {
  return ui::component(components::trade::TradePanel, components::trade::TradePanelProps{state});
}

// The title is moved, but the events are copied, so the props own their lines and stay valid when
// the snapshot cell is overwritten.
Element event_log(std::string title, const std::vector<tolvane_core::engine::LogEvent>& events) {
  return ui::component(components::event_log::EventLog, components::event_log::EventLogProps{std::move(title), events});
}

Element new_listings(const tolvane_core::scanner::ScanSnapshot& scan, std::vector<std::string> followed) {
  return ui::component(components::scanner::NewListingsPanel,
                       components::scanner::NewListingsPanelProps::from_scan(scan, std::move(followed)));
}

}  // namespace tolvane::app_parts
