#include "core/market.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/jupiter.hpp"
#include "core/listings_check.hpp"
#include "core/market_data.hpp"
#include "core/search_token.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/interval.hpp"
#include "platform/rt/runtime.hpp"

namespace tolvane_core::market {

namespace asio = boost::asio;
namespace rt = platform::rt;
using engine::EventKind;
using feeds::FeedEvent;
using feeds::Symbol;
using listings::GateListing;
using listings::ListingCheck;
using model::AssetEntry;
using Clock = std::chrono::steady_clock;

namespace {

void report_task_failure(std::string_view what) {
  platform::log::error(LOG_TARGET, "market task ended by an exception: {}", what);
}

// How the actor starts its searches and checks: on the executor it runs on,
// not its strand, so that they never wait for the actor's turn.
struct TaskPorts {
  asio::any_io_executor executor;
  platform::net::HttpClient http;
  rt::Sender<TokenLookup> lookups;
  rt::Sender<ListingCheck> listings;
  std::string gate_root;
};

class MarketActor {
 public:
  MarketActor(engine::EngineSettings settings, std::shared_ptr<jupiter::JupiterClient> jupiter,
              rt::WatchSender<SymbolList> symbols_tx, rt::WatchSender<TokenPairs> tokens_tx,
              rt::Result<std::filesystem::path> file, std::optional<platform::fs::FileStamp> stamp,
              std::chrono::milliseconds listing_period)
      : settings_(std::move(settings)),
        jupiter_(std::move(jupiter)),
        symbols_tx_(std::move(symbols_tx)),
        tokens_tx_(std::move(tokens_tx)),
        file_(std::move(file)),
        watchlist_stamp_(stamp),
        listing_period_seconds_(std::chrono::duration_cast<std::chrono::seconds>(listing_period).count()) {}

  void attach(TaskPorts tasks) { tasks_.emplace(std::move(tasks)); }

  // Start-up: every record in file order, duplicates included, then the
  // first one selected.
  void follow_initial(std::vector<Asset> records) {
    for (Asset& record : records) add_asset(std::move(record));
    if (!assets_.empty()) selected_ = assets_.front().symbol;
  }

  void on_command(MarketCmd command) {
    if (auto* add = std::get_if<Add>(&command)) {
      if (auto symbol = request_add(add->symbol)) start_search(std::move(*symbol));
    } else if (auto* remove = std::get_if<Remove>(&command)) {
      remove_asset(remove->symbol);
    } else if (auto* select = std::get_if<Select>(&command)) {
      if (const AssetEntry* entry = find(select->symbol)) {
        selected_ = entry->symbol;
        error_.reset();
      }
    }
  }

  std::optional<std::string> request_add(std::string_view text) {
    // First, so that even an invalid text gets this answer while a lookup runs.
    if (adding_) {
      error_ = "Still adding the previous symbol";
      return std::nullopt;
    }
    auto symbol = normalize_symbol(text);
    if (!symbol) {
      error_ = std::move(symbol.error());
      return std::nullopt;
    }
    if (const AssetEntry* entry = find(*symbol)) {
      error_ = fmt::format("{} is already in the list", *symbol);
      selected_ = entry->symbol;
      return std::nullopt;
    }
    error_.reset();
    adding_ = *symbol;
    return std::move(*symbol);
  }

  void on_token_lookup(TokenLookup lookup) {
    adding_.reset();
    error_.reset();
    // Another process may have added the symbol to the file while the search
    // ran, and the reload followed it. Following it again would show it twice
    // and save it twice.
    if (const AssetEntry* entry = find(lookup.symbol)) {
      selected_ = entry->symbol;
      return;
    }
    std::optional<JupToken> token;
    if (lookup.result) {
      token = std::move(*lookup.result);
    } else {
      error_ = fmt::format("{} added without Jupiter: token lookup failed ({:#})", lookup.symbol,
                           lookup.result.error());
    }
    const std::string note = token ? fmt::format("Jupiter: {}", token->name) : std::string("no Solana token");
    platform::log::info(LOG_TARGET, "watching {} ({})", lookup.symbol, note);
    add_asset(Asset{std::move(lookup.symbol), std::move(token)});
    selected_ = assets_.back().symbol;
    Asset added = assets_.back().asset;
    publish_watch_lists();
    save_watchlist(add_to_watchlist(std::move(added)));
  }

  void remove_asset(std::string_view text) {
    error_.reset();
    std::erase_if(assets_, [text](const AssetEntry& entry) { return entry.asset.symbol == text; });
    if (selected_ && *selected_ == text) select_first();
    // Also when nothing matched: the feeds and the file are brought in step
    // all the same.
    publish_watch_lists();
    save_watchlist(remove_from_watchlist(std::string(text)));
  }

  void on_feed_event(const FeedEvent& event) {
    if (const auto* status = std::get_if<feeds::StatusEvent>(&event)) {
      venue_status_[feeds::index(status->venue)] = status->status;
      const auto now = Clock::now();
      for (AssetEntry& entry : assets_) entry.engine.on_feed_event(event, now);
      return;
    }
    const auto& quote = std::get<feeds::QuoteEvent>(event);
    for (AssetEntry& entry : assets_) {
      if (feeds::same_symbol(entry.symbol, quote.symbol)) {
        entry.engine.on_feed_event(event);
        return;
      }
    }
  }

  // Appends an asset; neither publishes nor saves (the callers do).
  void add_asset(Asset asset) {
    engine::AssetEngine engine(settings_);
    // The new engine learns where every feed stands right away, as if the
    // changes were live: its log starts with the venues already connected or
    // disconnected, and its connected-since clocks start now.
    const auto now = Clock::now();
    for (feeds::Venue venue : feeds::ALL_VENUES) {
      const FeedEvent status = feeds::StatusEvent{venue_status_[feeds::index(venue)], venue};
      engine.on_feed_event(status, now);
    }
    Symbol symbol = feeds::make_symbol(asset.symbol);
    assets_.push_back(AssetEntry{std::move(engine), std::nullopt, std::move(asset), std::move(symbol)});
  }

  void publish_watch_lists() {
    SymbolList symbols;
    symbols.reserve(assets_.size());
    for (const AssetEntry& entry : assets_) symbols.push_back(entry.symbol);
    // No receiver left only means the feeds have ended; the actor goes on.
    (void)symbols_tx_.send(std::move(symbols));

    TokenPairs pairs;
    for (const AssetEntry& entry : assets_) {
      if (entry.asset.jupiter) pairs.emplace_back(entry.symbol, *entry.asset.jupiter);
    }
    // The poller serves the tokens in turn, so each is re-priced once per
    // round of all of them. The actor's own settings keep the starter's value.
    const auto rounds = static_cast<std::chrono::nanoseconds::rep>(std::max<std::size_t>(pairs.size(), 1));
    const std::chrono::nanoseconds interval = jupiter_->quote_interval() * rounds;
    for (AssetEntry& entry : assets_) entry.engine.set_jupiter_interval(interval);
    (void)tokens_tx_.send(std::move(pairs));
  }

  void spawn_listing_checks() {
    for (const AssetEntry& entry : assets_) {
      if (entry.gate && std::holds_alternative<listings::PairTrading>(entry.gate->state)) continue;
      if (!checks_in_flight_.insert(*entry.symbol).second) continue;
      rt::spawn(tasks_->executor,
                listings::check_gate_listing(entry.symbol, tasks_->http, tasks_->listings, tasks_->gate_root),
                report_task_failure);
    }
  }

  void on_listing_result(ListingCheck check) {
    checks_in_flight_.erase(*check.symbol);
    AssetEntry* entry = find(*check.symbol);
    if (entry == nullptr) return;
    const std::string& symbol = entry->asset.symbol;
    if (!check.result) {
      platform::log::warn(LOG_TARGET, "Gate listing check for {} failed: {:#}", symbol, check.result.error());
      return;
    }
    GateListing& listing = *check.result;
    if (entry->gate) {
      if (*entry->gate != listing) {
        entry->engine.push_event(EventKind::Listing, fmt::format("{}: {} (was: {})", symbol, listing.long_text(),
                                                                  entry->gate->short_text()));
      }
    } else if (!std::holds_alternative<listings::PairTrading>(listing.state)) {
      entry->engine.push_event(EventKind::Listing, fmt::format("{}: {}; checking every {} s", symbol,
                                                                listing.long_text(), listing_period_seconds_));
    }
    entry->gate = std::move(listing);
  }

  // Re-reads the file when it was replaced or changed (its stamp moved) and
  // reconciles; true when the followed assets changed. Never saves: writing
  // back what another process just wrote (or a default list for a deleted
  // file) would only start a tug of war.
  bool reload_watchlist() {
    auto stamp = file_ ? watchlist_stamp(*file_) : std::nullopt;
    if (stamp == watchlist_stamp_) return false;
    watchlist_stamp_ = stamp;
    std::vector<Asset> records;
    if (!file_ || !stamp) {
      // Gone (or never there): the default list, and the file is not written
      // back.
      records = default_watchlist();
    } else {
      // A file that is there but does not read (a slip in a hand edit) must
      // not collapse the list to the default, which the next add or remove
      // would then save over the user's file: keep following what we follow
      // until the file reads again.
      auto text = platform::fs::read_file(*file_);
      auto read = text ? parse_watchlist(*text) : rt::Result<std::vector<Asset>>(rt::fail(text.error()));
      if (!read) {
        platform::log::warn(LOG_TARGET, "{} could not be read, keeping the followed assets: {:#}",
                            file_->string(), read.error());
        return false;
      }
      records = std::move(*read);
    }
    return reconcile(std::move(records));
  }

  // Follows exactly the records' symbols: the assets they lack are dropped,
  // new ones are appended in the records' order, and the ones still listed
  // keep their places (a reload: reordering the file alone changes nothing)
  // or, `in_records_order`, take the records' order (after a save, whose
  // records are what the file now holds); true when the followed assets or
  // their order changed.
  bool reconcile(std::vector<Asset> records, bool in_records_order = false) {
    const std::size_t before = assets_.size();
    std::unordered_map<std::string, std::size_t> place;  // a symbol's first place in the records
    for (std::size_t i = 0; i < records.size(); ++i) place.emplace(records[i].symbol, i);
    std::erase_if(assets_, [&place](const AssetEntry& entry) { return !place.contains(entry.asset.symbol); });
    bool changed = assets_.size() != before;
    for (Asset& record : records) {
      if (find(record.symbol) != nullptr) continue;
      add_asset(std::move(record));
      changed = true;
    }
    auto by_place = [&place](const AssetEntry& a, const AssetEntry& b) {
      return place.at(a.asset.symbol) < place.at(b.asset.symbol);
    };
    if (in_records_order && !std::is_sorted(assets_.begin(), assets_.end(), by_place)) {
      std::stable_sort(assets_.begin(), assets_.end(), by_place);
      changed = true;
    }
    if (!changed) return false;
    if (!selected_ || find(*selected_) == nullptr) select_first();
    publish_watch_lists();
    return true;
  }

  // Saves this command's change as a read-modify-write of the file (under
  // its lock), so that what another process saved meanwhile is kept; then
  // follows what the file now holds. A failure shows in the error line, in
  // the failure count of the snapshot and in the log, every time.
  void save_watchlist(const WatchlistChange& change) {
    std::vector<Asset> followed;
    followed.reserve(assets_.size());
    for (const AssetEntry& entry : assets_) followed.push_back(entry.asset);
    rt::Result<WatchlistUpdate> saved = file_ ? update_watchlist(*file_, followed, watchlist_stamp_, change)
                                              : rt::Result<WatchlistUpdate>(std::unexpected(file_.error()));
    if (!saved) {
      // The stamp stays: a file another process wrote meanwhile is still
      // picked up by the next reload.
      std::string failure = fmt::format("could not save the watchlist: {}", saved.error());
      platform::log::warn(LOG_TARGET, "{}", failure);
      error_ = failure;
      save_failure_ = std::move(failure);
      ++save_failures_;
      return;
    }
    if (saved->kept_unreadable) {
      platform::log::warn(LOG_TARGET, "{} could not be read; kept it as {}", file_->string(),
                          saved->kept_unreadable->string());
    } else if (saved->keep_failed) {
      platform::log::warn(LOG_TARGET, "could not keep the unreadable {} as {}.unreadable: {}", file_->string(),
                          file_->string(), *saved->keep_failed);
    }
    // Our own write must not count as another process's change.
    watchlist_stamp_ = saved->stamp;
    save_failure_.reset();
    // Another process's adds are followed (and asked about on Gate) at once,
    // and the list shown is the file's, in its order.
    if (reconcile(std::move(saved->records), true)) spawn_listing_checks();
  }

  model::MarketSnapshot snapshot(engine::Instant now) {
    std::optional<std::string_view> selected;
    if (selected_) selected = *selected_;
    model::MarketSnapshot out = model::assemble_snapshot(assets_, selected, adding_, error_, now);
    out.save_failures = save_failures_;
    out.save_failure = save_failure_;
    return out;
  }

 private:
  AssetEntry* find(std::string_view symbol) {
    auto it = std::find_if(assets_.begin(), assets_.end(),
                           [symbol](const AssetEntry& entry) { return entry.asset.symbol == symbol; });
    return it == assets_.end() ? nullptr : &*it;
  }

  void select_first() { selected_ = assets_.empty() ? nullptr : assets_.front().symbol; }

  void start_search(std::string symbol) {
    rt::spawn(tasks_->executor, search_token(std::move(symbol), jupiter_, tasks_->http, tasks_->lookups),
              report_task_failure);
  }

  std::vector<AssetEntry> assets_;
  std::optional<std::string> adding_;
  std::optional<std::string> error_;
  engine::EngineSettings settings_;
  std::shared_ptr<jupiter::JupiterClient> jupiter_;
  std::array<feeds::FeedStatus, feeds::VENUE_COUNT> venue_status_{};  // all Connecting
  std::set<std::string, std::less<>> checks_in_flight_;
  rt::WatchSender<SymbolList> symbols_tx_;
  rt::WatchSender<TokenPairs> tokens_tx_;
  Symbol selected_;
  rt::Result<std::filesystem::path> file_;
  std::optional<platform::fs::FileStamp> watchlist_stamp_;
  std::uint64_t save_failures_ = 0;
  std::optional<std::string> save_failure_;
  long long listing_period_seconds_ = 0;
  std::optional<TaskPorts> tasks_;
};

// The actor's sources, one loop each. They all run on the actor's strand and
// every handler runs to its end without suspending, so two handlers never
// interleave and the strand's queue keeps the sources fair. The loops that
// can end (a closed command or feed-event channel) end the actor.

// Every event queued is taken in one hand-off and handled before the loop
// waits again: a busy feed costs the strand one turn per batch, not one per
// quote, and the other sources still get their turn between batches.
asio::awaitable<void> feed_events_loop(MarketActor& actor, rt::Receiver<FeedEvent>& events) {
  std::vector<FeedEvent> batch;
  for (;;) {
    batch.clear();
    auto received = events.recv_all(batch);
    if (!co_await std::move(received)) co_return;
    for (const FeedEvent& event : batch) actor.on_feed_event(event);
  }
}

asio::awaitable<void> commands_loop(MarketActor& actor, rt::Receiver<MarketCmd>& commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    actor.on_command(std::move(*command));
  }
}

asio::awaitable<void> token_lookups_loop(MarketActor& actor, rt::Receiver<TokenLookup>& lookups) {
  for (;;) {
    auto lookup = co_await lookups.recv();
    // The actor holds a sender, so the channel stays open while it runs.
    if (!lookup) co_return;
    actor.on_token_lookup(std::move(*lookup));
    actor.spawn_listing_checks();
  }
}

asio::awaitable<void> listing_timer_loop(MarketActor& actor, rt::Interval& timer) {
  for (;;) {
    co_await timer.tick();
    actor.spawn_listing_checks();
  }
}

asio::awaitable<void> watchlist_timer_loop(MarketActor& actor, rt::Interval& timer) {
  for (;;) {
    co_await timer.tick();
    if (actor.reload_watchlist()) actor.spawn_listing_checks();
  }
}

asio::awaitable<void> listing_results_loop(MarketActor& actor, rt::Receiver<ListingCheck>& results) {
  for (;;) {
    auto check = co_await results.recv();
    if (!check) co_return;
    actor.on_listing_result(std::move(*check));
  }
}

asio::awaitable<void> snapshot_timer_loop(MarketActor& actor, rt::Interval& timer,
                                          rt::WatchSender<model::MarketSnapshot>& snapshots) {
  for (;;) {
    co_await timer.tick();
    // The instant the tick is handled, not the one it was due at.
    model::MarketSnapshot snapshot = actor.snapshot(Clock::now());
    // Replaced also when nobody reads it any more; that is no reason to stop.
    (void)snapshots.send(std::move(snapshot));
  }
}

// The ends the actor's loops read from and publish to.
struct Sources {
  rt::Receiver<FeedEvent> events;
  rt::Receiver<MarketCmd> commands;
  rt::Receiver<TokenLookup> lookups;
  rt::Receiver<ListingCheck> listings;
  rt::WatchSender<model::MarketSnapshot> snapshots;
};

// Everything the running actor owns.
struct Market {
  Market(MarketActor actor_, Sources sources_, MarketTiming timing_)
      : actor(std::move(actor_)), sources(std::move(sources_)), timing(timing_) {}

  MarketActor actor;
  Sources sources;
  MarketTiming timing;
};

// Runs the seven loops on one strand until the first of them ends (a closed
// command or feed-event channel); the others are then cancelled and awaited,
// so `actor` and `sources` outlive every one of them.
asio::awaitable<void> run_sources(MarketActor& actor, Sources& sources, const MarketTiming& timing) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  rt::Interval snapshot_timer(strand, timing.snapshot_period, rt::MissedTick::Skip);
  rt::Interval listing_timer(strand, timing.listing_check_period, rt::MissedTick::Delay);
  rt::Interval watchlist_timer(strand, timing.watchlist_check_period, rt::MissedTick::Skip);

  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, feed_events_loop(actor, sources.events), asio::deferred),
      asio::co_spawn(strand, commands_loop(actor, sources.commands), asio::deferred),
      asio::co_spawn(strand, token_lookups_loop(actor, sources.lookups), asio::deferred),
      asio::co_spawn(strand, listing_timer_loop(actor, listing_timer), asio::deferred),
      asio::co_spawn(strand, watchlist_timer_loop(actor, watchlist_timer), asio::deferred),
      asio::co_spawn(strand, listing_results_loop(actor, sources.listings), asio::deferred),
      asio::co_spawn(strand, snapshot_timer_loop(actor, snapshot_timer, sources.snapshots), asio::deferred));
  auto [order, e0, e1, e2, e3, e4, e5, e6] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  for (const std::exception_ptr& error : {e0, e1, e2, e3, e4, e5, e6}) {
    if (error && !rt::is_operation_aborted(error)) {
      platform::log::error(LOG_TARGET, "market actor stopped by an exception: {}", rt::exception_text(error));
    }
  }
}

// The start-up, in its order: the feeds first (with empty lists), then the
// file, the actor and the first publication of the lists.
std::unique_ptr<Market> start_market(const asio::any_io_executor& executor, engine::EngineSettings settings,
                                     std::shared_ptr<jupiter::JupiterClient> jupiter,
                                     rt::Receiver<MarketCmd> commands,
                                     rt::WatchSender<model::MarketSnapshot> snapshots, MarketOptions options) {
  auto [events_tx, events_rx] = rt::channel<FeedEvent>(FEED_EVENT_CAPACITY);
  auto [symbols_tx, symbols_rx] = rt::watch_channel<SymbolList>(SymbolList{});
  auto [tokens_tx, tokens_rx] = rt::watch_channel<TokenPairs>(TokenPairs{});
  {
    // The ports go out of scope here, so the actor keeps no event sender.
    FeedPorts ports{executor, jupiter, std::move(symbols_rx), std::move(tokens_rx), std::move(events_tx)};
    FeedStarter start = options.start_feeds ? std::move(options.start_feeds) : FeedStarter(market_data::start_feeds);
    start(std::move(ports));
  }

  // The stamp is read before the file: a change made in between is then
  // picked up by the first reload check instead of being missed.
  rt::Result<std::filesystem::path> file =
      options.watchlist_file ? rt::Result<std::filesystem::path>(*options.watchlist_file) : watchlist_path();
  auto stamp = file ? watchlist_stamp(*file) : std::nullopt;
  std::vector<Asset> records = file ? load_watchlist(*file) : default_watchlist();

  MarketActor actor(std::move(settings), jupiter, std::move(symbols_tx), std::move(tokens_tx), std::move(file), stamp,
                    options.timing.listing_check_period);
  actor.follow_initial(std::move(records));
  actor.publish_watch_lists();

  auto [lookups_tx, lookups_rx] = rt::channel<TokenLookup>(TOKEN_LOOKUP_CAPACITY);
  auto [listings_tx, listings_rx] = rt::channel<ListingCheck>(LISTING_RESULT_CAPACITY);
  // Always with the time-out: a search or check that hangs would otherwise
  // block that symbol's add or its listing checks for good.
  platform::net::HttpClient http(platform::net::HttpClientOptions{}.with_timeout(options.timing.http_timeout));
  actor.attach(TaskPorts{executor, http, std::move(lookups_tx), std::move(listings_tx),
                         options.gate_api_url ? *options.gate_api_url : listings::gate_api_url()});

  return std::make_unique<Market>(std::move(actor),
                                  Sources{std::move(events_rx), std::move(commands), std::move(lookups_rx),
                                          std::move(listings_rx), std::move(snapshots)},
                                  options.timing);
}

}  // namespace

asio::awaitable<void> run_market(engine::EngineSettings settings, std::shared_ptr<jupiter::JupiterClient> jupiter,
                                 rt::Receiver<MarketCmd> commands, rt::WatchSender<model::MarketSnapshot> snapshots,
                                 MarketOptions options) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<Market> market = start_market(executor, std::move(settings), std::move(jupiter), std::move(commands),
                                                std::move(snapshots), std::move(options));
  co_await run_sources(market->actor, market->sources, market->timing);
}

}  // namespace tolvane_core::market
