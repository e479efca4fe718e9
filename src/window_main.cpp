/*
 * Starts the window mode and ties its parts together. run_window sets up logging first, then
 * start_market_data builds the channels, hands one end of each to the market-data thread and
 * returns the other ends as context values, which the window passes to App at launch. After that
 * the two sides share only the channels. The order matters inside start_market_data too: the
 * client's interval and the configuration's key are read before both objects are moved away.
 */
#include "src/window_main.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <glib.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/engine.hpp"
#include "core/jupiter.hpp"
#include "core/market.hpp"
#include "core/market_data.hpp"
#include "core/model.hpp"
#include "core/scanner/types.hpp"
#include "core/trade/actor.hpp"
#include "core/trade/config.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/watch.hpp"
#include "platform/text/text.hpp"
#include "platform/window/image.hpp"
#include "src/app.hpp"
#include "src/assets.hpp"
#include "core/trade/types.hpp"

namespace tolvane {

namespace rt = platform::rt;
namespace win = platform::window;
namespace core = tolvane_core;

namespace {

// GLib, GTK and the web engine log through GLib's structured log: their
// lines join ours, filtered the same way, under their log domain as target.
GLogWriterOutput glib_to_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  // Stays the target when GLib sends no GLIB_DOMAIN field.
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // GLib gives a negative length for text that ends in a zero byte; otherwise the length rules
    // and no zero byte need follow.
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  platform::log::Level level = platform::log::Level::Debug;
  // The level word can carry further flag bits, so it is masked rather than compared, with the
  // gravest level tested first. What matches no test, such as G_LOG_LEVEL_DEBUG, stays at Debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = platform::log::Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = platform::log::Level::Warn;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    level = platform::log::Level::Info;
  }
  if (platform::log::enabled(level, domain)) platform::log::write(level, domain, message);
  // Also returned for a line the filter dropped, so that GLib takes it as dealt with.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool wants_assistant_server(std::span<const char* const> args) {
  // The null test comes before the string_view, which must not be built from a null pointer.
  return args.size() > 1 && args[1] != nullptr && std::string_view(args[1]) == "mcp";
}

void install_logging() {
  platform::log::init(platform::log::Options{.default_filter = "info", .to_stderr = false});
  // GLib accepts a writer function only once per process, so install_logging must not run twice.
  // Our log is set up first because the writer passes lines straight to it.
  g_log_set_writer_func(glib_to_log, nullptr, nullptr);
}

std::optional<win::Image> window_icon() {
  auto decoded = win::decode_png(assets::icon());
  // A missing icon is no reason to stop: the configuration then simply carries none and the window
  // is still opened.
  if (!decoded) return std::nullopt;
  auto scaled = win::resize_lanczos3(*decoded, ICON_SIZE, ICON_SIZE);
  if (!scaled) return std::nullopt;
  return std::move(*scaled);
}

win::WindowConfig window_config() {
  win::WindowConfig config;
  config.head = fmt::format("<style>{}</style>", assets::stylesheet());
  config.title = std::string(WINDOW_TITLE);
  config.width = WINDOW_WIDTH;
  config.height = WINDOW_HEIGHT;
  config.icon = window_icon();
  return config;
}

rt::Result<platform::ui::Contexts> start_market_data() {
  core::trade::config::LoadedTradeConfig loaded = core::trade::config::load_trade_config();
  auto jupiter = core::jupiter::JupiterClient::create(loaded.config.jupiter_api_key, loaded.config.jupiter_rpm);
  // Read now, because the client is moved into the thread below. The engine gets the same
  // interval, on which its freshness limit for Jupiter depends.
  const auto interval = jupiter->quote_interval();
  core::engine::EngineSettings settings = core::engine::EngineSettings::start_up(interval);
  platform::log::info(START_UP_TARGET, "Jupiter: {}, price poll every {}", jupiter->label(),
                      platform::text::duration_text(interval));

  // Each watch channel starts with a default value, so the interface has something to read before
  // the market, the scanner or the trade actor publishes.
  auto [snapshot_tx, snapshot_rx] = rt::watch_channel(core::model::MarketSnapshot{});
  auto [market_cmd_tx, market_cmd_rx] = rt::channel<core::market::MarketCmd>(core::market::COMMAND_CAPACITY);
  auto [trade_state_tx, trade_state_rx] = rt::watch_channel(trade::TradeState{});
  auto [trade_cmd_tx, trade_cmd_rx] = rt::channel<trade::TradeCmd>(trade::TRADE_CMD_CAPACITY);
  auto [scan_tx, scan_rx] = rt::watch_channel(core::scanner::ScanSnapshot{});

  core::market_data::ThreadTasks tasks;
  tasks.scan_tx = std::move(scan_tx);
  // std::function needs a copyable target: the move-only ends ride in a
  // shared holder and are taken out once, when the thread starts the task.
  struct TradeEnds {
    core::trade::config::LoadedTradeConfig loaded;
    rt::Receiver<trade::TradeCmd> commands;
    rt::WatchSender<trade::TradeState> state;
  };
  // `loaded` is moved only here, after its key and rate have gone into the client.
  auto ends = std::make_shared<TradeEnds>(TradeEnds{std::move(loaded), std::move(trade_cmd_rx), std::move(trade_state_tx)});
  // Good for one call: it empties the holder, and a second call would start an actor on moved-from
  // channel ends.
  tasks.start_trade = [ends](const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<core::jupiter::JupiterClient>& jupiter) {
    rt::spawn(executor, core::trade::run_trade_actor(std::move(ends->loaded), jupiter, std::move(ends->commands),
                                                     std::move(ends->state)));
  };

  auto started = core::market_data::spawn_market_data_thread(std::move(settings), std::move(jupiter),
                                                             std::move(market_cmd_rx), std::move(snapshot_tx), {},
                                                             std::move(tasks));
  if (!started) return rt::fail(std::move(started.error()));

  platform::ui::Contexts contexts;
  // The interface's ends go in only once the thread has started; on failure they are dropped with
  // this function.
  contexts.add(std::move(snapshot_rx))
      .add(std::move(trade_state_rx))
      .add(std::move(scan_rx))
      .add(std::move(trade_cmd_tx))
      .add(std::move(market_cmd_tx));
  return contexts;
}

int run_window() {
  install_logging();
  // A peer that closes its socket while a frame is written must not end the
  // process: the write fails and the feed reconnects.
  std::signal(SIGPIPE, SIG_IGN);

  auto contexts = start_market_data();
  // Both failures are printed on standard error, apart from the log, which goes to standard
  // output, and both end with status 1.
  if (!contexts) {
    fmt::print(stderr, "tolvane: {:#}\n", contexts.error());
    return 1;
  }
  auto window = win::Window::open(window_config());
  if (!window) {
    fmt::print(stderr, "tolvane: could not open the window: {:#}\n", window.error());
    return 1;
  }
  (*window)->launch(platform::ui::component(App), std::move(*contexts));
  (*window)->run();
  return 0;
}

}  // namespace tolvane
