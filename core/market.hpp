// The market actor: one task that owns the followed assets and everything
// measured about them. It starts the six price feeds, keeps one engine per
// followed asset, follows, drops and selects assets on command, looks each new
// symbol's Solana token up, asks Gate where it stands on listing each asset,
// keeps watchlist.json in step with the followed assets in both directions,
// and publishes a MarketSnapshot at a fixed cadence.
//
// The window and the assistant server include this header, so it stays free
// of Asio beyond the awaitable type.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/engine.hpp"
#include "core/feeds/types.hpp"
#include "core/market_cmd.hpp"
#include "core/model.hpp"
#include "core/watchlist.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/watch.hpp"

namespace tolvane_core::jupiter {
class JupiterClient;
}

namespace tolvane_core::market {

inline constexpr std::string_view LOG_TARGET = "tolvane_core::market";

// The command channel is made by the starter; this is its size.
inline constexpr std::size_t COMMAND_CAPACITY = 16;
// Quotes of six sources queue here while the actor is busy (writing the
// watchlist, say); only when it is full do the feeds wait.
inline constexpr std::size_t FEED_EVENT_CAPACITY = 4096;
inline constexpr std::size_t TOKEN_LOOKUP_CAPACITY = 8;
inline constexpr std::size_t LISTING_RESULT_CAPACITY = 64;

struct MarketTiming {
  // A snapshot is published this often; late ticks are skipped, not caught up.
  std::chrono::milliseconds snapshot_period{50};
  // Gate is asked again this often until the pair trades; a late tick pushes
  // the following ones back by a full period.
  std::chrono::milliseconds listing_check_period{60'000};
  // How often the watchlist file's modification time is compared.
  std::chrono::milliseconds watchlist_check_period{2'000};
  // The total time-out of every token search and Gate request, from the start
  // of connecting to the end of the body.
  std::chrono::milliseconds http_timeout{10'000};
};

// The followed symbols, in followed order, for the five exchange feeds.
using SymbolList = std::vector<feeds::Symbol>;
// The followed assets that have an aggregator token, for the price poller.
using TokenPairs = std::vector<std::pair<feeds::Symbol, JupToken>>;

// What the feeds are handed when the actor starts them. The event sender is
// the only one there is: the actor keeps none, so the channel closes (and the
// actor stops) once every feed has dropped its copy.
struct FeedPorts {
  boost::asio::any_io_executor executor;  // where feed tasks run
  std::shared_ptr<jupiter::JupiterClient> jupiter;
  platform::rt::WatchReceiver<SymbolList> symbols;
  platform::rt::WatchReceiver<TokenPairs> tokens;
  platform::rt::Sender<feeds::FeedEvent> events;
};

// Starts the feeds (it must not wait for them) and gives the ports away.
using FeedStarter = std::function<void(FeedPorts)>;

// What a starter may change; the defaults are the production ones.
struct MarketOptions {
  MarketTiming timing{};
  // None: watchlist.json in the data folder.
  std::optional<std::filesystem::path> watchlist_file{};
  // None: listings::gate_api_url().
  std::optional<std::string> gate_api_url{};
  // Empty: market_data::start_feeds, the five exchange feeds and the price
  // poller. Tests pass scripted feeds.
  FeedStarter start_feeds{};
};

// The actor. Completes when the command channel or the feed-event channel
// closes, never fails. On its end it drops every sender it holds, so the feeds
// and any search or check still running end too. The aggregator's base
// address is the client's own (JupiterOptions::base_url).
boost::asio::awaitable<void> run_market(engine::EngineSettings settings,
                                        std::shared_ptr<jupiter::JupiterClient> jupiter,
                                        platform::rt::Receiver<MarketCmd> commands,
                                        platform::rt::WatchSender<model::MarketSnapshot> snapshots,
                                        MarketOptions options = {});

}  // namespace tolvane_core::market
