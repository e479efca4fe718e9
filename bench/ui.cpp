// Render and diff of a tree the size of the market view (about 2,000 nodes:
// six venue cards, a 20-row watchlist, routes, lead/lag with its pair table
// and a 200-line event log) when one venue card's quote changes. The root
// re-renders, every child whose props are equal is skipped, one card renders
// again, and so does the per-pair lead/lag table, whose props hold every
// venue's row: three renders per change. The diff yields the card's text edit.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/check.hpp"
#include "platform/ui/edits.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/runtime.hpp"
#include "bench/counting_host.hpp"

namespace ui = platform::ui;
using ui::Element;
using ui::el;

namespace {

using bench::CountingHost;

// Formats `v` with a precision chosen at run time: the nested braces take `decimals`, so
// fixed(150.1, 3) gives "150.100" and fixed(12, 0) gives "12".
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// The defaulted equality compares every field, shown or not, so a change in any one of them makes
// the props that hold this row unequal.
struct Row {
  std::string venue;
  // As VenueCard prints them: bid and ask are prices, spread and deviation are in bps, lag and
  // network in ms.
  double bid = 0, ask = 0, spread = 0, deviation = 0, lag = 0, network = 0;
  // Age is in ms, rate is per second.
  int age = 0, rate = 0;
  bool operator==(const Row&) const = default;
};

// Holds a single venue's row, so a new bid in one row leaves the other five cards' props equal.
struct CardProps {
  Row row;
  bool operator==(const CardProps&) const = default;
};

Element VenueCard(const CardProps& p) {
  const Row& r = p.row;
  // Appends one dt/dd pair to the list it is given by reference; the calls below therefore fix the
  // order of the lines on the card.
  auto stat = [](Element& dl, std::string name, std::string value) {
    dl.add(el("dt").text(std::move(name)));
    dl.add(el("dd").text(std::move(value)));
  };
  Element stats = el("dl").cls("stats");
  stat(stats, "Spread", fixed(r.spread, 2) + " bps");
  stat(stats, "Last quote", std::to_string(r.age) + " ms");
  stat(stats, "Rate", std::to_string(r.rate) + "/s");
  stat(stats, "vs median", fixed(r.deviation, 2) + " bps");
  stat(stats, "Lag", fixed(r.lag, 0) + " ms");
  stat(stats, "Network", fixed(r.network, 0) + " ms");
  stat(stats, "Taker fee", "10 bps (0.10 %)");
  return el("div")
      .cls("card venue")
      .add(el("div").cls("venue-head").add(el("h2").text(r.venue)).add(el("span").cls("status").add(el("span").cls("dot ok")).text("live")))
      .add(el("div")
               .cls("book")
               .add(el("div").cls("side").add(el("span").cls("label").text("Bid")).add(el("span").cls("px bid").text(fixed(r.bid, 3))))
               .add(el("div").cls("side").add(el("span").cls("label").text("Ask")).add(el("span").cls("px ask").text(fixed(r.ask, 3)))))
      .add(std::move(stats));
}

// Equality takes in `on_select` too, so whether an item counts as unchanged also depends on how
// Callback compares. make_snapshot gives all 20 items copies of one callback.
struct ItemProps {
  std::string symbol;
  double price = 0;
  bool selected = false;
  ui::Callback<void(std::string)> on_select;
  bool operator==(const ItemProps&) const = default;
};

// The click handler captures the callback and the symbol by value, because it can run long after
// this call, when the reference `p` need not be valid any more.
Element WatchItem(const ItemProps& p) {
  return el("li")
      .cls(p.selected ? "item active" : "item")
      .on_click([cb = p.on_select, s = p.symbol] { cb(s); })
      .add(el("div").cls("item-top").add(el("strong").text(p.symbol)).add(el("span").cls("num").text(fixed(p.price, 3))))
      .add(el("div")
               .cls("item-bottom small")
               .add(el("span").cls("edge pos").text("+4.2 bps (+0.042 %)"))
               .add(el("span").cls("muted").text("5/6"))
               .add(el("button").cls("remove").title("Stop following " + p.symbol).text("×")));
}

struct Event {
  std::string time, text;
  bool operator==(const Event&) const = default;
};

struct LogProps {
  std::string title;
  std::vector<Event> events;
  bool operator==(const LogProps&) const = default;
};

// Keys count down from the list's size: with 200 events the first line has key 200 and the last
// key 1. A line put in front of them would get 201 and the others would keep theirs, as long as
// none is dropped from the end.
Element EventLog(const LogProps& p) {
  std::vector<Element> lines;
  lines.reserve(p.events.size());
  for (std::size_t i = 0; i < p.events.size(); ++i)
    lines.push_back(el("li")
                        .key(std::to_string(p.events.size() - i))
                        .cls("ev opp")
                        .add(el("span").cls("ev-time").text(p.events[i].time))
                        .add(el("span").text(p.events[i].text)));
  return el("div").cls("card events").add(el("h3").text(p.title)).add(el("ul").add(std::move(lines)));
}

struct PairsProps {
  std::vector<Row> venues;
  bool operator==(const PairsProps&) const = default;
};

// One table row for each ordered pair of different venues: 6 venues give 6 × 6 - 6 = 30 rows. The
// key joins both names in order, so "Binance-Bybit" and "Bybit-Binance" stay distinct; this relies
// on venue names being unique. Only the names reach the output, so a render caused by a new bid
// builds the same table as before.
Element Pairs(const PairsProps& p) {
  std::vector<Element> rows;
  for (const auto& a : p.venues)
    for (const auto& b : p.venues) {
      if (a.venue == b.venue) continue;
      rows.push_back(el("tr")
                         .key(a.venue + "-" + b.venue)
                         .add(el("td").text(b.venue))
                         .add(el("td").cls("muted").text("follows"))
                         .add(el("td").text(a.venue))
                         .add(el("td").cls("num").text("+35 ms"))
                         .add(el("td").cls("num muted").text("n=12")));
    }
  return el("details").cls("pairs").add(el("summary").text("Per pair")).add(el("table").add(std::move(rows)));
}

struct Snapshot {
  std::vector<Row> venues;
  std::vector<ItemProps> items;
  std::vector<Event> events;
};

// MarketView takes no props and finds its data here. Points at a local of run(), which must set it
// before mounting and outlive every render.
ui::Signal<Snapshot>* g_snapshot = nullptr;

// Splits the snapshot into props for each child, which is where a change gets narrowed down to the
// parts it touches. Items and cards are keyed by symbol and venue name, so both must be unique
// within their list.
Element MarketView() {
  const Snapshot& s = g_snapshot->get();
  std::vector<Element> items, cards, routes;
  for (const auto& item : s.items) items.push_back(ui::component(WatchItem, item).key(item.symbol));
  for (const auto& row : s.venues) cards.push_back(ui::component(VenueCard, CardProps{row}).key(row.venue));
  // These rows carry no key: their number, order and text are the same in every render.
  for (int i = 0; i < 5; ++i)
    routes.push_back(el("div")
                         .cls("route")
                         .add(el("span").cls("route-name").text("Buy OKX → sell Binance"))
                         .add(el("span").cls("num pos").text("+3.25 bps gross"))
                         .add(el("span").cls("num neg").text("-16.75 bps net")));
  return el("div")
      .cls("layout")
      .add(el("aside").cls("watchlist").add(el("h3").text("Watchlist")).add(el("ul").add(std::move(items))))
      .add(el("main")
               .cls("app")
               .add(el("header").cls("top").add(el("h1").text("SOL / USDT")))
               .add(el("section").cls("venues").add(std::move(cards)))
               .add(el("section")
                        .cls("middle")
                        .add(el("div").cls("card routes").add(el("h3").text("Best cross-venue edges")).add(std::move(routes)))
                        .add(ui::component(Pairs, PairsProps{s.venues})))
               .add(ui::component(EventLog, LogProps{"Events", s.events})));
}

// Builds the fixed starting state. Row is filled by position, so its field order matters: the last
// two numbers are age 120 and rate 9. Venue 2, the one run() changes, starts with bid 152.1 and
// ask 152.2.
Snapshot make_snapshot() {
  Snapshot s;
  const char* names[] = {"Binance", "Bybit", "MEXC", "Gate", "OKX", "Jupiter"};
  for (int i = 0; i < 6; ++i) s.venues.push_back(Row{names[i], 150.1 + i, 150.2 + i, 1.2, 0.4, 12, 40, 120, 9});
  ui::Callback<void(std::string)> select = [](std::string) {};
  for (int i = 0; i < 20; ++i) s.items.push_back(ItemProps{"TOK" + std::to_string(i), 1.5 + i, i == 0, select});
  for (int i = 0; i < 200; ++i) s.events.push_back(Event{"12:00:00.000", "edge Buy OKX sell Binance +3.1 bps " + std::to_string(i)});
  return s;
}

// Mounts the view once, then times one quote change per iteration. The host and the signal are
// declared before the runtime, so they are destroyed after it.
void run(benchmark::State& state, bool encode) {
  CountingHost host;
  host.encode = encode;
  ui::Signal<Snapshot> snapshot(make_snapshot());
  g_snapshot = &snapshot;
  ui::Runtime runtime(host);
  runtime.mount(ui::component(MarketView));
  const std::size_t mounted = host.edits;
  // Kept across iterations as the master copy, since the snapshot given to the signal is moved
  // away each time.
  Snapshot next = snapshot.peek();
  double bid = 150.1;
  // The host's and the runtime's counters run on from the mount, so these baselines keep the mount
  // out of the per-change figures.
  const std::size_t edits_before = host.edits;
  const std::size_t bytes_before = host.bytes;
  const std::size_t renders_before = runtime.renders();
  for (auto _ : state) {
    // Copying the snapshot, with its 200 event strings, is the benchmark's own work and is kept
    // out of the measured time.
    state.PauseTiming();
    // The card shows three decimals, so a step of 0.001 alters the text every time: "150.101",
    // then "150.102". A smaller step could round to the same text and yield no edit.
    bid += 0.001;
    next.venues[2].bid = bid;  // one venue card's quote
    Snapshot copy = next;
    state.ResumeTiming();
    // Setting the signal and flushing are timed together, so the figure covers the change from the
    // new value to the edits at the host.
    snapshot.set(std::move(copy));
    runtime.flush();
  }
  state.counters["nodes"] = static_cast<double>(host.nodes);
  state.counters["mount_edits"] = static_cast<double>(mounted);
  // kAvgIterations divides the total by the iteration count: 3,000 renders over 1,000 iterations
  // are reported as 3.
  const auto per_change = [&](std::size_t n) {
    return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  };
  // Every change must have reached the host as at least the card's edit.
  bench::check(state, host.edits - edits_before >= static_cast<std::size_t>(state.iterations()), "a change produced no edit");
  // Passes trivially when encoding is off; otherwise the byte count must have grown since the
  // mount.
  bench::check(state, !encode || host.bytes > bytes_before, "no batch was encoded");
  state.counters["edits_per_change"] = per_change(host.edits - edits_before);
  state.counters["renders_per_change"] = per_change(runtime.renders() - renders_before);
  if (encode) state.counters["encoded_bytes_per_change"] = per_change(host.bytes - bytes_before);
}

// The two variants differ only in the host's `encode` flag, so the gap between their times is the
// cost of encoding the batches.
void BM_OneVenueCardChanges(benchmark::State& state) { run(state, false); }
void BM_OneVenueCardChangesAndEncodes(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_OneVenueCardChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneVenueCardChangesAndEncodes)->Unit(benchmark::kMicrosecond);
