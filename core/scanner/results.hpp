// A rebuild's results: the rows, the events derived against the previous
// rebuild, the tokens new since the process started, and the publication.
// The passes themselves are members of Scanner (state.hpp); these are their
// parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "core/scanner/candidates.hpp"
#include "core/scanner/types.hpp"

namespace tolvane_core::scanner {

struct Scanner;

// The event log keeps this many entries, newest first.
inline constexpr std::size_t EVENT_RING_CAPACITY = 200;

// The source fields of a scanner, borrowed for one rebuild.
ListingSources listing_sources(const Scanner& scanner);

// Unix seconds of a wall-clock instant; 0 before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

// Logs "scanner: {text}" at info and puts the event at the front of the ring.
void push_listing_event(std::deque<LogEvent>& ring, std::string text);
void push_edge_event(std::deque<LogEvent>& ring, std::string text);

// The rows by symbol, each a copy.
TextMap<NewListing> index_by_symbol(const std::vector<NewListing>& rows, TextMap<NewListing> map);

// What a rebuild compares against and remembers.
struct RebuildMemory {
  std::deque<LogEvent>& event_ring;
  TextMap<NewListing>& previous_rows;
  std::optional<TextSet>& seen;
};

// Steps of a rebuild with events, over the new rows (sorted) and what the
// scanner remembers; `now` is the clock of the rebuild. Pushes the events and
// cuts the ring back to its capacity.
void derive_events(const std::vector<NewListing>& rows, const TextSet& spot_bases, const RebuildMemory& memory,
                   std::int64_t now);

// Sets `new_since_start` of every new row, replaces `previous_rows` and, with
// events, adds the rows to `seen`.
void remember_rows(std::vector<NewListing>& rows, const RebuildMemory& memory, bool with_events);

}  // namespace tolvane_core::scanner
