#include "src/mcp/server.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/jupiter.hpp"
#include "core/market.hpp"
#include "core/scanner/task.hpp"
#include "core/trade/config.hpp"
#include "omnera/mcp/stdio.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "src/mcp/catalogue.hpp"
#include "src/omnera.hpp"

namespace tolvane::mcp {

namespace {

namespace core = tolvane_core;

void report_task_failure(std::string_view task, std::string_view what) {
  platform::log::error(LOG_TARGET, "{} ended by an exception: {}", task, what);
}

}  // namespace

omnera::mcp::ServerInfo server_info() {
  // The server is the application under its id, at its version.
  const ::omnera::AppInfo app = app_record();
  return omnera::mcp::ServerInfo{
      .name = std::string(app.id),
      .version = std::string(app.version),
      .instructions = std::string(INSTRUCTIONS),
      .tools = tools,
      // This application offers only its own tools.
      .library_tools = false,
  };
}

boost::asio::awaitable<platform::rt::Result<void>> serve(boost::asio::any_io_executor executor, McpTiming timing) {
  // Only the aggregator's key and rate matter here; the warnings are the
  // window's to show.
  const core::trade::config::LoadedTradeConfig loaded = core::trade::config::load_trade_config();
  auto jupiter = core::jupiter::JupiterClient::create(loaded.config.jupiter_api_key, loaded.config.jupiter_rpm);
  const auto settings = core::engine::EngineSettings::start_up(jupiter->quote_interval());

  auto [snapshot_tx, snapshot_rx] = platform::rt::watch_channel(core::model::MarketSnapshot{});
  auto [scan_tx, scan_rx] = platform::rt::watch_channel(core::scanner::ScanSnapshot{});
  auto [market_cmd_tx, market_cmd_rx] =
      platform::rt::channel<core::market::MarketCmd>(core::market::COMMAND_CAPACITY);

  platform::rt::spawn(executor,
                      core::market::run_market(settings, std::move(jupiter), std::move(market_cmd_rx),
                                               std::move(snapshot_tx)),
                      [](std::string_view what) { report_task_failure("market actor", what); });
  platform::rt::spawn(executor, core::scanner::run_scanner(std::move(scan_tx)),
                      [](std::string_view what) { report_task_failure("scanner", what); });

  // Dropped when the input ends: the command channel closes, which ends the
  // market actor, and the scanner finds no receiver left.
  auto state = std::make_unique<McpState>(
      McpState{std::move(snapshot_rx), std::move(scan_rx), std::move(market_cmd_tx), timing});
  McpState* shared = state.get();
  // Before the first line is read, so that no tool answers from the empty
  // first snapshot.
  co_await wait_for_market(shared->snapshot_rx, timing.settle_wait);
  const omnera::mcp::ServerInfo info = server_info();
  auto handler = [shared](omnera::mcp::ToolCall call) {
    return call_tool(*shared, std::move(call.name), std::move(call.arguments));
  };
  auto loop = omnera::mcp::serve_stdio(info, handler);
  platform::rt::Result<void> result = co_await std::move(loop);
  state.reset();
  co_return result;
}

int run_mcp() {
  platform::log::init(platform::log::Options{.default_filter = "warn", .to_stderr = true});
  // A client that closes its end while a reply is written must not end the
  // server: the write fails and the loop reads on.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<platform::rt::Runtime> runtime;
  try {
    runtime.emplace(2, "mcp-worker");
  } catch (const std::exception& e) {
    fmt::print(stderr, "tolvane mcp: could not start: {}\n", e.what());
    return 1;
  }

  // The line loop and every write to standard output run on this thread; the
  // market, its feeds and the scanner run on the runtime's workers.
  boost::asio::io_context loop_context;
  std::optional<platform::rt::Result<void>> result;
  std::string failure;
  boost::asio::co_spawn(loop_context, serve(runtime->executor()),
                        [&](std::exception_ptr error, platform::rt::Result<void> r) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              failure = e.what();
                            } catch (...) {
                              failure = "unknown exception";
                            }
                          }
                          result = std::move(r);
                        });
  loop_context.run();
  // Stops every task still running (the market, its feeds and lookups, the
  // scanner) at its next suspension point; nothing waits for their work.
  runtime.reset();

  if (!failure.empty()) {
    fmt::print(stderr, "tolvane mcp: {}\n", failure);
    return 1;
  }
  if (result && !result->has_value()) {
    fmt::print(stderr, "tolvane mcp: {:#}\n", result->error());
    return 1;
  }
  return 0;
}

}  // namespace tolvane::mcp
