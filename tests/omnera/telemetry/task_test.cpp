// The telemetry task with the process's application record: one program, one
// sequence, since the record, the shell map and the launch flag are set once
// per process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>

#include "omnera/telemetry/ping.hpp"
#include "omnera/telemetry/state.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::telemetry {
namespace {

using namespace omnera::testing;
using namespace std::chrono_literals;

// Runs the task on a context of its own until it ends or `reached` holds,
// then `settle` longer (only that, without a condition), so that what must
// not happen has had its chance: a few of the task's cycles (the first ping
// falls due 10ms after the start, then every 20ms). The generous limit only
// ends a run whose condition never comes.
void run_telemetry_until(const std::function<void()>& show_consent, bool with_telemetry,
                         const std::function<bool()>& reached, std::chrono::milliseconds settle = 0ms) {
  boost::asio::io_context context;
  bool ended = false;
  boost::asio::co_spawn(context, run_telemetry(show_consent, with_telemetry, PingTiming{10ms, 20ms, 2s, std::nullopt}),
                        [&](std::exception_ptr e) {
                          ended = true;
                          if (e) std::rethrow_exception(e);
                        });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  if (reached) {
    while (!ended && !reached() && std::chrono::steady_clock::now() < limit) context.run_one_for(10ms);
    ASSERT_TRUE(ended || reached()) << "the task never got there";
  }
  if (!ended && settle > 0ms) context.run_for(settle);
}

TEST(TelemetryTask, FromFirstLaunchToSentEvents) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("HALLICOR_SITE_URL", "https://site", 1);
  for (const auto& name : opt_out_vars(&fake_app)) ::unsetenv(name.c_str());
  int shown_before_init = 0;
  // Before the application has said who it is, the task does nothing.
  run_telemetry_until([&] { ++shown_before_init; }, true, [&] { return shown_before_init > 0; });
  EXPECT_EQ(shown_before_init, 0);
  init(fake_app);
  reset_transport();
  answers["https://site/ping"] = HttpResponse{200, ""};
  const auto folder = data.path() / "hallicor" / "telemetry" / "pellinor";
  ASSERT_EQ(telemetry_dir(), folder);

  int shown = 0;
  const auto show = [&] { ++shown; };
  const auto events_file = folder / "events.jsonl";

  // Switched off: nothing at all, and the environment is still not trusted.
  run_telemetry_until(show, false, [&] { return shown > 0; });
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(shell_env_ready());
  EXPECT_TRUE(sent.empty());

  // First launch: the launch is dropped (never informed), the question is asked.
  run_telemetry_until(show, true, [&] { return shown > 0; }, 50ms);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(shell_env_ready());
  EXPECT_FALSE(std::filesystem::exists(events_file));
  EXPECT_TRUE(sent.empty());

  // Once the question has been shown, events are recorded and sent; the
  // launch is not tracked again in this process.
  mark_informed();
  track(UpdateClicked{"0.1.49"});
  EXPECT_EQ(load_state(folder).install_id.size(), 32u);
  run_telemetry_until(show, true, [&] { return !sent.empty() && !std::filesystem::exists(events_file); });
  EXPECT_EQ(shown, 2);  // still unanswered
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].url.starts_with("https://site/ping?b="));
  EXPECT_FALSE(std::filesystem::exists(events_file));

  // "Turn off": no question, nothing recorded or sent.
  set_consent(false);
  sent.clear();
  track(UpdateClicked{"0.1.49"});
  run_telemetry_until(show, true, {}, 60ms);
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(std::filesystem::exists(events_file));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HALLICOR_SITE_URL");
}

// Consent is decided afresh every cycle: an opt-out set after an event was
// queued keeps it from being sent, and the event goes once the opt-out is
// gone.
TEST(TelemetryTask, AnOptOutSetWhileRunningStopsEveryCycle) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("HALLICOR_SITE_URL", "https://site", 1);
  for (const auto& name : opt_out_vars(&fake_app)) ::unsetenv(name.c_str());
  init(fake_app);
  set_shell_env({});
  reset_transport();
  answers["https://site/ping"] = HttpResponse{200, ""};
  const auto queue = data.path() / "hallicor" / "telemetry" / "pellinor" / "events.jsonl";
  set_consent(true);
  track(UpdateClicked{"0.1.49"});
  ASSERT_TRUE(std::filesystem::exists(queue));

  // The task ends by itself after its cycles: nothing to wait for.
  auto run_cycles = [](std::size_t cycles) {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, run_telemetry({}, true, PingTiming{0ms, 0ms, 2s, cycles}), boost::asio::detached);
    context.run();
  };
  ::setenv("DO_NOT_TRACK", "1", 1);
  run_cycles(3);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(std::filesystem::exists(queue));

  ::unsetenv("DO_NOT_TRACK");
  run_cycles(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].url.starts_with("https://site/ping?b="));
  EXPECT_FALSE(std::filesystem::exists(queue));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HALLICOR_SITE_URL");
}

}  // namespace
}  // namespace omnera::telemetry
