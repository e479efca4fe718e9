/*
 * Rebuilds the scanner's rows from its fetched sources, derives log events from what changed, and
 * publishes both. Scanner::apply_scan builds the new rows, lets derive_events compare them with
 * previous_rows and seen, and then has remember_rows overwrite that memory. The comparison has to
 * come first, because afterwards the old state is gone. Events go to the front of event_ring,
 * which the steps reach through the references in RebuildMemory. The snapshot is filled last and
 * sent as a whole.
 */
#include "core/scanner/results.hpp"

#include <utility>

#include "core/scanner/state.hpp"
#include "core/scanner/texts.hpp"
#include "platform/log/log.hpp"

namespace tolvane_core::scanner {

namespace {

constexpr std::string_view LOG_TARGET = "tolvane_core::scanner";

// The text is logged before it is moved into the event; the other way round the log line could
// come out empty.
void push_event(std::deque<LogEvent>& ring, EventKind kind, std::string text) {
  platform::log::info(LOG_TARGET, "scanner: {}", text);
  ring.push_front(LogEvent::make(kind, std::move(text)));
}

// No row, no edge and an edge that is not open all become null, so callers compare just two
// states. The pointer leads into the row itself and holds only while that row stays in place.
const BestEdge* open_edge(const NewListing* row) {
  if (row == nullptr || !row->best_edge || !row->best_edge->open()) return nullptr;
  return &*row->best_edge;
}

const NewListing* find_row(const TextMap<NewListing>& rows, std::string_view symbol) {
  const auto it = rows.find(symbol);
  return it == rows.end() ? nullptr : &it->second;
}

void derive_edge_events(const std::vector<NewListing>& rows, const RebuildMemory& memory) {
  for (const NewListing& row : rows) {
    // Only symbols among the new rows are visited, so a token that left the rows altogether gets
    // no closing event here.
    const BestEdge* before = open_edge(find_row(memory.previous_rows, row.symbol));
    const BestEdge* now = open_edge(&row);
    if (now != nullptr) {
      // A route that flips while staying open is a new edge, not a closed one.
      if (before != nullptr && before->buy == now->buy && before->sell == now->sell) continue;
      push_edge_event(memory.event_ring, fmt::format("{}: buy on {}, sell on {}: {} net ({} gross)", row.symbol,
                                                     display_name(now->buy), display_name(now->sell),
                                                     format_signed_bps(now->net_bps),
                                                     format_signed_bps(now->gross_bps)));
    } else if (before != nullptr) {
      push_edge_event(memory.event_ring, fmt::format("{}: {} edge closed", row.symbol, edge_route_label(*before)));
    }
  }
}

std::string new_token_text(const NewListing& row, std::int64_t now) {
  std::string exchanges;
  for (const ExchangeListing& entry : row.trades_on) {
    if (!exchanges.empty()) exchanges += ", ";
    exchanges += display_name(entry.exchange);
  }
  // A listing time equal to now counts as "listed"; only a later one reads "opens".
  const std::string timing = (row.listed_at > now ? "opens " : "listed ") + row.age;
  return fmt::format("{} ({}): new on {}, {}, {} vol, score {}", row.symbol, row.name, exchanges, timing,
                     format_usd(row.volume_usd), row.score);
}

void derive_listing_events(const std::vector<NewListing>& rows, const TextSet& spot_bases,
                           const RebuildMemory& memory, std::int64_t now) {
  // Needs seen to hold a value, which derive_events checks before it calls this.
  const TextSet& seen = *memory.seen;
  for (const NewListing& row : rows) {
    // seen is only read here. remember_rows adds the symbols afterwards and takes none out, so a
    // token that drops out and comes back is not announced again.
    if (!seen.contains(row.symbol)) push_listing_event(memory.event_ring, new_token_text(row, now));
    if (const NewListing* before = find_row(memory.previous_rows, row.symbol)) {
      // Only the change from false to true is an event. A token with no previous row gets none,
      // even when its flag is already set.
      if (row.binance_futures && !before->binance_futures) {
        push_listing_event(memory.event_ring, fmt::format("{}: now on Binance futures", row.symbol));
      }
      if (row.binance_alpha && !before->binance_alpha) {
        push_listing_event(memory.event_ring, fmt::format("{}: now on Binance Alpha", row.symbol));
      }
    }
  }
  // A token Binance spot picked up is no candidate any more, so it is only
  // found among the previous rows, and only at the scan that first sees it.
  for (const auto& [symbol, before] : memory.previous_rows) {
    if (spot_bases.contains(symbol)) {
      push_listing_event(memory.event_ring, fmt::format("{}: now listed on Binance spot", symbol));
    }
  }
}

}  // namespace

ListingSources listing_sources(const Scanner& scanner) {
  return ListingSources{
      .spot_bases = scanner.spot_bases,
      .futures_bases = scanner.futures_bases,
      .alpha_tokens = scanner.alpha_tokens,
      .gate_pairs = scanner.gate_pairs,
      .gate_tickers = scanner.gate_tickers,
      .gate_currencies = scanner.gate_currencies,
      .mexc_symbols = scanner.mexc_symbols,
      .mexc_tickers = scanner.mexc_tickers,
      .bybit_tickers = scanner.bybit_tickers,
      .okx_tickers = scanner.okx_tickers,
  };
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  // The cast truncates toward zero: half a second before 1970 gives 0, and 1.5 seconds before
  // gives -1, which the next line raises to 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void push_listing_event(std::deque<LogEvent>& ring, std::string text) {
  push_event(ring, EventKind::Listing, std::move(text));
}

void push_edge_event(std::deque<LogEvent>& ring, std::string text) {
  push_event(ring, EventKind::Edge, std::move(text));
}

// Rows are laid over whatever the given map already holds. On a repeated symbol the later row
// wins, so the reserved size is an upper bound.
TextMap<NewListing> index_by_symbol(const std::vector<NewListing>& rows, TextMap<NewListing> map) {
  map.reserve(map.size() + rows.size());
  for (const NewListing& row : rows) map.insert_or_assign(row.symbol, row);
  return map;
}

void derive_events(const std::vector<NewListing>& rows, const TextSet& spot_bases, const RebuildMemory& memory,
                   std::int64_t now) {
  derive_edge_events(rows, memory);
  if (memory.seen) {
    derive_listing_events(rows, spot_bases, memory, now);
  } else {
    // The first scan of a process would otherwise announce every token.
    push_listing_event(memory.event_ring,
                       fmt::format("First scan: {} tokens listed on Gate or MEXC in the last {} days are not on "
                                   "Binance spot",
                                   rows.size(), LISTING_WINDOW_DAYS));
  }
  // Trimmed once, after all pushes. New events stand in front, so the cut takes the oldest: 203
  // entries lose the last three.
  if (memory.event_ring.size() > EVENT_RING_CAPACITY) memory.event_ring.resize(EVENT_RING_CAPACITY);
}

void remember_rows(std::vector<NewListing>& rows, const RebuildMemory& memory, bool with_events) {
  for (NewListing& row : rows) {
    // Reads seen and previous_rows as the last rebuild left them, so this loop must finish before
    // either is updated below. Once the symbols were in seen, no row could count as new.
    if (memory.seen && !memory.seen->contains(row.symbol)) {
      row.new_since_start = true;
    } else {
      // A token already seen keeps the flag of its previous row, which carries "new" from one
      // rebuild to the next. Without a previous row the flag is false.
      const NewListing* before = find_row(memory.previous_rows, row.symbol);
      row.new_since_start = before != nullptr && before->new_since_start;
    }
  }
  // Replaced with or without events, so the next comparison is always against the latest rows.
  memory.previous_rows = index_by_symbol(rows, {});
  if (with_events) {
    // The set is created even when there are no rows, which marks the first scan as done.
    if (!memory.seen) memory.seen.emplace();
    for (const NewListing& row : rows) memory.seen->insert(row.symbol);
  }
}

void Scanner::set_status(std::string status) {
  // Receivers get the new status together with the rows and events already in the snapshot.
  snapshot.status = std::move(status);
  // Publishing succeeds whether or not anyone still listens; the task counts
  // its receivers itself, between passes.
  (void)scan_tx.send(snapshot);
}

void Scanner::apply_scan(bool with_events) { apply_scan(with_events, std::chrono::system_clock::now()); }

void Scanner::apply_scan(bool with_events, std::chrono::system_clock::time_point now) {
  // Without Binance's spot list every token would look new.
  if (spot_bases.empty()) return;
  // One clock reading serves rows and events, so an age and the "opens" or "listed" before it
  // agree.
  const std::int64_t seconds = unix_seconds(now);
  std::vector<NewListing> rows = build_listings(listing_sources(*this), mexc_dates, seconds);
  const RebuildMemory memory{event_ring, previous_rows, seen};
  if (with_events) derive_events(rows, spot_bases, memory, seconds);
  remember_rows(rows, memory, with_events);
  // The rows can be moved out only now: both steps above read them, and previous_rows holds its
  // own copies.
  snapshot.rows = std::move(rows);
  snapshot.events = collect_events(event_ring);
  (void)scan_tx.send(snapshot);
}

}  // namespace tolvane_core::scanner
