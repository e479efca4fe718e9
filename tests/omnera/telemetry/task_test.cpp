// The telemetry task with the process's application record: one program, one
// sequence, since the record, the shell map and the launch flag are set once
// per process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Consent is decided afresh every cycle: an opt-out set while the task runs,
// after its first cycle has sent a ping, keeps every later cycle from sending
// what was queued before it, and the event goes once the opt-out is gone.
TEST(TelemetryTask, AnOptOutSetWhileRunningStopsEveryCycle) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("HALLICOR_SITE_URL", "https://site", 1);
  for (const auto& name : opt_out_vars(&fake_app)) ::unsetenv(name.c_str());
  init(fake_app);
  set_shell_env({});
  reset_transport();
  answers["https://site/ping"] = HttpResponse{200, ""};
  const auto folder = data.path() / "hallicor" / "telemetry" / "pellinor";
  const auto queue = folder / "events.jsonl";
  set_consent(true);

  struct Way {
    std::string name;
    std::function<void()> opt_out;
    std::function<void()> opt_in;
  };
  std::vector<Way> ways;
  for (const std::string& name : opt_out_vars(&fake_app)) {
    ways.push_back({name, [name] { ::setenv(name.c_str(), "1", 1); }, [name] { ::unsetenv(name.c_str()); }});
  }
  // The answer as another window's "Turn off" leaves it; the queue is kept, so
  // that a task that read the answer only once would have something to send.
  ways.push_back({"consent answered no",
                  [&] {
                    State state = load_state(folder);
                    state.consent = false;
                    save_state(folder, state);
                  },
                  [] { set_consent(true); }});
  ASSERT_EQ(ways.size(), 5u);

  for (const auto& way : ways) {
    sent.clear();
    track(UpdateClicked{"0.1.49"});
    boost::asio::io_context context;
    bool ended = false;
    boost::asio::co_spawn(context, run_telemetry({}, true, PingTiming{0ms, 5ms, 2s, 20}),
                          [&](std::exception_ptr e) {
                            ended = true;
                            if (e) std::rethrow_exception(e);
                          });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (sent.empty() && !ended && std::chrono::steady_clock::now() < limit) context.run_one_for(10ms);
    ASSERT_EQ(sent.size(), 1u) << way.name;
    // Every handler that is ready runs: the first cycle ends and the task
    // waits between two cycles. It runs on this thread alone, so nothing of
    // it reads the environment or the files until the context runs again.
    context.poll();
    ASSERT_FALSE(ended) << way.name << ": no cycle left to run after the opt-out";
    track(UpdateClicked{"0.1.50"});
    ASSERT_TRUE(std::filesystem::exists(queue)) << way.name;
    way.opt_out();

    context.run();  // the cycles left, to the task's end
    EXPECT_TRUE(ended) << way.name;
    EXPECT_EQ(sent.size(), 1u) << way.name;
    EXPECT_TRUE(std::filesystem::exists(queue)) << way.name;

    way.opt_in();
    boost::asio::io_context again;
    boost::asio::co_spawn(again, run_telemetry({}, true, PingTiming{0ms, 0ms, 2s, 1}), boost::asio::detached);
    again.run();
    ASSERT_EQ(sent.size(), 2u) << way.name;
    EXPECT_TRUE(sent[1].url.starts_with("https://site/ping?b=")) << way.name;
    EXPECT_FALSE(std::filesystem::exists(queue)) << way.name;
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HALLICOR_SITE_URL");
}

}  // namespace
}  // namespace omnera::telemetry
