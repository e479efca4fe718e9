// Where App places each child component and how it fills its props: one
// function per place, so that the root's layout reads as a list.
#pragma once

#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/model.hpp"
#include "core/scanner/types.hpp"
#include "core/trade/types.hpp"
#include "omnera/ui/theme.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::app_parts {

using platform::ui::Callback;
using platform::ui::Element;

// The shared shell.
omnera::ui::theme::Theme use_theme();
Element banners();
Element header(const Callback<void()>& on_settings, const Callback<void()>& on_mcp);
Element toolbar(Element tabs);
Element settings_window(const omnera::ui::theme::Theme& theme, const Callback<void()>& on_close);

// The window's own components.
Element watchlist(const tolvane_core::model::MarketSnapshot& snapshot);
Element mcp_window();
std::vector<Element> venue_cards(const tolvane_core::model::AssetDetail& detail);
Element routes(const tolvane_core::model::AssetDetail& detail);
Element lead_lag(const tolvane_core::model::AssetDetail& detail);
// The SOL view's trade panel; every other symbol shows the note instead.
Element trade_panel(const tolvane_core::trade::TradeState& state);
Element trading_note();
Element event_log(std::string title, const std::vector<tolvane_core::engine::LogEvent>& events);
Element new_listings(const tolvane_core::scanner::ScanSnapshot& scan, std::vector<std::string> followed);

}  // namespace tolvane::app_parts
