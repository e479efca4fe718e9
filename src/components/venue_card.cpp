/*
 * Builds one card per venue row: name, connection status, bid and ask, and a list of figures such
 * as spread, lag and fee. render_venue_cards wraps each row in a keyed VenueCard component, which
 * asks small helpers for the status, the card's class and the texts, and then puts the pieces
 * together. Absent values become the shared missing mark or a short reason. The trade panel's
 * files use the same mark, and its rows use price_text, so a change to either shows there too.
 */
#include "src/components/venue_card.hpp"

#include <algorithm>
#include <cmath>

#include "core/feeds/types.hpp"
#include "platform/text/text.hpp"

namespace tolvane::components::venue_card {

using platform::text::fixed;
using platform::text::signed_fixed;
using platform::ui::el;
using platform::ui::Element;
using tolvane_core::feeds::display_name;
using tolvane_core::feeds::FeedStatus;
using tolvane_core::feeds::Venue;

std::string price_text(std::optional<double> value) {
  if (!value) return std::string(MISSING);
  const double v = *value;
  int decimals = 2;
  // The logarithm needs a positive number, so zero and below keep two decimals. For 0.5 the floor
  // of the logarithm is −1, giving 5 + 1 = 6 decimals and "0.500000".
  if (v > 0) {
    const double wanted = 5.0 - std::floor(std::log10(v));
    // Clamped while still a double, so an extreme value is within 2 to 10 before the cast to int.
    decimals = static_cast<int>(std::clamp(wanted, 2.0, 10.0));
  }
  return fixed(v, decimals);
}

namespace {

// A value that rounds to zero reads "+0", whichever side of zero it was on:
// a venue on the median comes out a rounding error below it as often as above.
std::string signed_fixed_zero_plus(double v, int decimals) {
  std::string text = signed_fixed(v, decimals);
  // Looks for any character other than "-", "0" and "."; finding none means the printed value is
  // zero. "-0.00" becomes "+0.00", while "-0.01" keeps its sign.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text[0] = '+';
  return text;
}

}  // namespace

// One percent is 100 bps, hence the two extra decimals in the percentage: 12.5 reads "+12.50 bps
// (+0.1250 %)".
std::string signed_bps_text(std::optional<double> bps) {
  if (!bps) return std::string(MISSING);
  return signed_fixed_zero_plus(*bps, 2) + " bps (" + signed_fixed_zero_plus(*bps / 100.0, 4) + " %)";
}

namespace {

struct Status {
  const char* text;
  const char* dot;
};

// An unlisted venue is settled first, whatever its connection says. Staleness counts only while
// connected, where it turns "live" into "late".
Status status_of(const VenueRow& row) {
  if (row.not_listed) return {row.venue == Venue::Jupiter ? "no Solana token" : "not listed", "bad"};
  switch (row.connection) {
    case FeedStatus::Connecting: return {"connecting", "warn"};
    case FeedStatus::Connected: return row.stale ? Status{"late", "warn"} : Status{"live", "ok"};
    case FeedStatus::Disconnected: return {"disconnected", "bad"};
  }
  return {"disconnected", "bad"};
}

// Unlisted wins over stale. Unlike the status text, the stale class does not look at the
// connection, so a disconnected venue can carry it as well.
const char* card_class(const VenueRow& row) {
  if (row.not_listed) return "card venue unlisted";
  if (row.stale) return "card venue stale";
  return "card venue";
}

// Jupiter is polled, so its lag reads "n/a (polled)" even if the row holds a number. network_text
// tests in the other order and shows a measured time for any venue that has one.
std::string lag_text(const VenueRow& row) {
  if (row.venue == Venue::Jupiter) return "n/a (polled)";
  if (!row.lag_ms) return std::string(MISSING);
  return signed_fixed(*row.lag_ms, 0) + " ms";
}

std::string network_text(const VenueRow& row) {
  if (row.network_ms) return fixed(*row.network_ms, 0) + " ms";
  return row.venue == Venue::Jupiter ? "n/a (polled)" : "no timestamp";
}

Element side(const char* label, const char* px_class, std::string price) {
  return el("div").cls("side").add(el("span").cls("label").text(label)).add(el("span").cls(px_class).text(std::move(price)));
}

}  // namespace

Element VenueCard(const VenueCardProps& props) {
  const VenueRow& row = props.row;
  const Status status = status_of(row);

  std::optional<double> spread;
  if (row.spread_bps) spread = std::fabs(*row.spread_bps);  // a crossed book shows its width too
  // Tests the unrounded deviation, on either side and with 2 itself included. A deviation of 1.999
  // therefore prints as "+2.00 bps" without the highlight.
  const bool far = row.vs_median_bps && std::fabs(*row.vs_median_bps) >= 2.0;

  Element stats = el("dl").cls("stats");
  // Appends to stats by reference, so every use has to come before stats is moved into the card
  // below. Entries that need a class or a title are written out instead.
  auto stat = [&stats](const char* term, std::string value) {
    stats.add(el("dt").text(term)).add(el("dd").text(std::move(value)));
  };
  stat("Spread", signed_bps_text(spread));
  stat("Last quote", row.age_ms ? std::to_string(*row.age_ms) + " ms" : std::string(MISSING));
  stat("Rate", std::to_string(row.quotes_per_sec) + "/s");
  stats.add(el("dt").text("vs median")).add(el("dd").cls(far ? "dev-far" : "").text(signed_bps_text(row.vs_median_bps)));
  stat("Lag", lag_text(row));
  stats.add(el("dt").title("Local receive time minus the exchange's timestamp").text("Network"))
      .add(el("dd").text(network_text(row)));
  stat("Taker fee", fixed(row.taker_fee_bps, 0) + " bps (" + fixed(row.taker_fee_bps / 100.0, 2) + " %)");

  Element card =
      el("div")
          .cls(card_class(row))
          .add(el("div")
                   .cls("venue-head")
                   .add(el("h2").text(std::string(display_name(row.venue))))
                   .add(el("span")
                            .cls("status")
                            .add(el("span").cls(std::string("dot ") + status.dot))
                            .add(platform::ui::text(status.text))))
          .add(el("div")
                   .cls("book")
                   .add(side("Bid", "px bid", price_text(row.bid)))
                   .add(side("Ask", "px ask", price_text(row.ask))))
          .add(std::move(stats));
  // Only rows with a polling interval get this note. The cast comes before the division to keep
  // the fraction: 2500 ms reads "2.5 s".
  card.add_if(row.interval_ms.has_value(), [&] {
    return el("p").cls("muted small note").text("Executable quote for $100 of USDT, refreshed every " +
                                                 fixed(static_cast<double>(*row.interval_ms) / 1000.0, 1) + " s");
  });
  return card;
}

// The venue's name is the key that ties a card to its row between renders, so a venue should
// appear once in the list.
std::vector<Element> render_venue_cards(std::span<const VenueRow> venues) {
  std::vector<Element> cards;
  cards.reserve(venues.size());
  for (const VenueRow& row : venues)
    cards.push_back(platform::ui::component(VenueCard, VenueCardProps{row}).key(std::string(display_name(row.venue))));
  return cards;
}

}  // namespace tolvane::components::venue_card
