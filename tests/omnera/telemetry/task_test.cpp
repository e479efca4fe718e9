// The telemetry task with the process's application record: one program, one
// sequence, since the record, the shell map and the launch flag are set once
// per process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "omnera/telemetry/ping.hpp"
#include "omnera/telemetry/state.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::telemetry {
namespace {

using namespace omnera::testing;
using namespace std::chrono_literals;

TEST(TelemetryTask, FromFirstLaunchToSentEvents) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("HALLICOR_SITE_URL", "https://site", 1);
  for (const auto& name : opt_out_vars(&fake_app)) ::unsetenv(name.c_str());
  int shown_before_init = 0;
  {
    // Before the application has said who it is, the task does nothing.
    boost::asio::io_context context;
    boost::asio::co_spawn(context, run_telemetry([&] { ++shown_before_init; }, true, PingTiming{10ms, 20ms, 2s}),
                          boost::asio::detached);
    context.run_for(50ms);
  }
  EXPECT_EQ(shown_before_init, 0);
  init(fake_app);
  reset_transport();
  answers["https://site/ping"] = HttpResponse{200, ""};
  const auto folder = data.path() / "hallicor" / "telemetry" / "pellinor";
  ASSERT_EQ(telemetry_dir(), folder);

  int shown = 0;
  auto run_briefly = [&](bool with_telemetry, std::chrono::milliseconds how_long) {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, run_telemetry([&] { ++shown; }, with_telemetry, PingTiming{10ms, 20ms, 2s}),
                          boost::asio::detached);
    context.run_for(how_long);
  };

  // Switched off: nothing at all, and the environment is still not trusted.
  run_briefly(false, 50ms);
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(shell_env_ready());
  EXPECT_TRUE(sent.empty());

  // First launch: the launch is dropped (never informed), the question is asked.
  run_briefly(true, 50ms);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(shell_env_ready());
  EXPECT_FALSE(std::filesystem::exists(folder / "events.jsonl"));
  EXPECT_TRUE(sent.empty());

  // Once the question has been shown, events are recorded and sent; the
  // launch is not tracked again in this process.
  mark_informed();
  track(UpdateClicked{"0.1.49"});
  EXPECT_EQ(load_state(folder).install_id.size(), 32u);
  run_briefly(true, 100ms);
  EXPECT_EQ(shown, 2);  // still unanswered
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].url.starts_with("https://site/ping?b="));
  EXPECT_FALSE(std::filesystem::exists(folder / "events.jsonl"));

  // "Turn off": no question, nothing recorded or sent.
  set_consent(false);
  sent.clear();
  track(UpdateClicked{"0.1.49"});
  run_briefly(true, 60ms);
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "events.jsonl"));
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
