/*
 * Turns one trade record into a table row and supplies the texts the row is made of. TradeRow
 * works out the slippage and status first, then adds the cells in the order of the panel's
 * headings. The last cell depends on transaction_page: a signature that passes its check becomes a
 * link, other text is shown without one, and a missing signature leaves the cell empty. The
 * helpers keep no state, so a row depends on its record and the explorer's origin alone.
 */
#include "src/components/trade/trade_row.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/trade/explorer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/hooks.hpp"
#include "src/components/venue_card.hpp"

namespace tolvane::components::trade {

namespace ui = platform::ui;
using platform::text::fixed;
using platform::text::shortest;
using platform::text::signed_fixed;
using tolvane_core::trade::TradeSide;
using ui::el;
using ui::Element;
using venue_card::MISSING;
using venue_card::price_text;

namespace {

// Must stay at least twice SHORT_ENDS, or the head and the tail cut by short_signature would
// overlap and repeat characters.
constexpr std::size_t SHORT_FROM = 13;  // characters; a shorter signature is shown whole
constexpr std::size_t SHORT_ENDS = 4;

// Where each UTF-8 character starts, so that cutting never splits one.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  // UTF-8 continuation bytes have the top bits 10; every other byte begins a character. The three
  // bytes E2 80 A6 of "…" therefore give one start.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

Element transaction_cell(const std::optional<std::string>& signature) {
  Element cell = el("td");
  if (!signature) return cell;
  auto page = transaction_page(*signature);
  if (!page) {
    // Not a signature the explorer could show: the text stays readable, but
    // it is nothing to click.
    return std::move(cell).add(el("span").cls("muted").title(*signature).text(short_signature(*signature)));
  }
  // The "#" only makes the element a link. The default action is suppressed, as following it would
  // move the app's own view, and the page is handed to open_external instead.
  return std::move(cell).add(el("a")
                                 .attr("href", "#")
                                 .title(*signature)
                                 .on_click([page = std::move(*page)] { ui::open_external(page); },
                                           {.prevent_default = true})
                                 .text(short_signature(*signature)));
}

}  // namespace

std::string_view explorer_origin() { return tolvane_core::trade::explorer_origin(); }

// The difference is taken so that worse is positive on either side, then divided by the quote.
// Quoted 150 and filled at 150.3, a buy gives 0.3 / 150 × 10000 = 20, and a sell gives −20 because
// the user got more.
std::optional<double> slip_bps(const TradeRecord& record) {
  if (!record.quoted_price || !record.fill_price) return std::nullopt;
  const double quoted = *record.quoted_price;
  const double fill = *record.fill_price;
  const double worse = record.side == TradeSide::Buy ? fill - quoted : quoted - fill;
  return worse / quoted * 10000.0;
}

std::string status_text(const TradeStatus& status) {
  using Kind = TradeStatus::Kind;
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

// A successful simulation and a confirmed trade share "ok", so the colour does not tell dry from
// live; the Mode cell does. A value outside the list counts as "error", so it cannot pass for a
// success.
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
  return "error";
}

std::string short_signature(std::string_view signature) {
  const std::vector<std::size_t> starts = char_starts(signature);
  if (starts.size() < SHORT_FROM) return std::string(signature);
  // At least 13 starts exist here, so both indexes are in range. For the 13 characters
  // "abcdefghijklm" the head ends at byte 4 and the tail starts at byte 9, giving "abcd…jklm".
  const std::size_t head_end = starts[SHORT_ENDS];
  const std::size_t tail_start = starts[starts.size() - SHORT_ENDS];
  return fmt::format("{}\u2026{}", signature.substr(0, head_end), signature.substr(tail_start));
}

std::optional<std::string> transaction_page(std::string_view signature) {
  auto bytes = platform::crypto::base58_decode(signature);
  // Decoding alone is not enough: a 32-byte public key is valid Base58 too and is refused by its
  // length. Text that passes has only Base58 letters and digits, so it can go into the path
  // without escaping.
  if (!bytes || bytes->size() != platform::crypto::SIGNATURE_BYTES) return std::nullopt;
  return fmt::format("{}/tx/{}", explorer_origin(), signature);
}

// The status text is also the cell's title, so a long reason can be read in full on hover.
// Slippage prints with its sign and one decimal, 20 as "+20.0", and the fee with six.
Element TradeRow(const TradeRowProps& props) {
  const TradeRecord& record = props.record;
  const auto slip = slip_bps(record);
  const std::string status = status_text(record.status);
  return el("tr")
      .add(el("td").cls("muted").text(record.time))
      .add(el("td").text(record.side == TradeSide::Buy ? "Buy SOL" : "Sell SOL"))
      .add(el("td").cls("num").text(shortest(record.size_sol)))
      .add(el("td").text(record.live ? "live" : "dry"))
      .add(el("td").cls("num").text(price_text(record.quoted_price)))
      .add(el("td").cls("num").text(price_text(record.fill_price)))
      .add(el("td").cls("num").text(slip ? signed_fixed(*slip, 1) : std::string(MISSING)))
      .add(el("td").cls("num").text(record.fee_sol ? fixed(*record.fee_sol, 6) : std::string(MISSING)))
      .add(el("td").cls(fmt::format("status {}", status_kind(record.status))).title(status).text(status))
      .add(transaction_cell(record.signature));
}

}  // namespace tolvane::components::trade
