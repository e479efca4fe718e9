// The few fixed forms in which the scanner shows money, spreads, edges and
// times. Every place that shows a listing (signals, events, the panel, the
// assistant tool) goes through these, so one token reads the same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanner/types.hpp"

namespace tolvane_core::scanner {

// `end` relative to `start`: "1 min ago", "47 h ago", "2 d ago", "in 3 d".
// Never less than a minute, so a listing that just happened reads "1 min ago".
std::string format_age(std::int64_t start, std::int64_t end);

// An exchange's decimal text as a finite number: sign, digits with an
// optional point, optional exponent; nothing else, nothing around it.
std::optional<double> parse_decimal(std::optional<std::string_view> text);

std::string format_bps(double bps);         // "7.5 bps", "13 bps"
std::string format_bps_as_pct(double bps);  // "0.075 %", "1.50 %"
std::string format_spread(double bps);      // "7.5 bps (0.075 %)"
std::string format_usd(double usd);         // "$850", "$18k", "$1.2M", "$2.5B"
std::string format_signed_bps(double bps);  // "+183 bps", "-3.3 bps"

// "Gate $12k" for an exchange with a volume, "OKX" for one without.
std::vector<std::string> exchange_volume_labels(std::span<const ExchangeListing> entries);

// The texts of the signals of one sign, in their order.
std::vector<std::string> signal_texts(std::span<const ScoreSignal> signals, bool positive);

// The one-line description the row's copy button puts on the clipboard.
std::string listing_summary(const NewListing& row);

}  // namespace tolvane_core::scanner
