// One line of the trade panel's table: when the trade ran, its side, size and
// mode, the quoted and the filled price, the slippage between them, the
// network fee, the status, and for a live trade with a signature a link to
// the transaction on the block explorer. Rows are keyed by the record's id,
// so a new trade state re-renders only the rows whose record changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/trade/types.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::trade {

using tolvane_core::trade::TradeRecord;
using tolvane_core::trade::TradeStatus;

// The explorer's origin (a build setting, TOLVANE_EXPLORER_URL); the
// transaction page is this followed by "/tx/{signature}".
std::string_view explorer_origin();

// Basis points by which the fill was worse for the user than the quote
// (paid more when buying, got less when selling); nothing unless both prices
// are known.
std::optional<double> slip_bps(const TradeRecord& record);

// "quoting…", "would succeed", "rejected: {}", … and the class of the cell:
// "pending", "ok", "warn" or "error".
std::string status_text(const TradeStatus& status);
std::string_view status_kind(const TradeStatus& status);

// The signature itself when shorter than 13 characters, else its first four
// characters, "…" and its last four.
std::string short_signature(std::string_view signature);

// The explorer's transaction page, only for the Base58 text of a 64-byte
// signature: whatever else the node answered never becomes an address.
std::optional<std::string> transaction_page(std::string_view signature);

struct TradeRowProps {
  TradeRecord record{};

  // Field by field (doubles by value): an unchanged record skips its render.
  bool operator==(const TradeRowProps&) const = default;
};

platform::ui::Element TradeRow(const TradeRowProps& props);

}  // namespace tolvane::components::trade
