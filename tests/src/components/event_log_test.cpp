/*
 * Mounts the event card in a headless page and checks its HTML, list keys, page nodes and render
 * counts. New props go in through `set`, which stores them in a signal and polls the host, so the
 * assertions after it see the updated page. The key checks call the component function directly
 * and read the element tree it returns, without a page.
 */
#include "src/components/event_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::event_log;
using tolvane::components::testing::find_tag;
using tolvane::components::testing::keys_of;
using tolvane::components::testing::Mounted;
namespace ui = platform::ui;

using Log = Mounted<EventLogProps, EventLog>;

LogEvent ev(std::string at, EventKind kind, std::string text) { return LogEvent{std::move(at), kind, std::move(text)}; }

TEST(EventLog, EmptyListShowsTheTitleTheWaitingLineAndAnEmptyList) {
  Log log(EventLogProps{"Events", {}});
  EXPECT_EQ(log.host.html(),
            "<div class=\"card events\"><h3>Events</h3><p class=\"muted\">Nothing yet.</p><ul></ul></div>");
}

TEST(EventLog, EachKindHasItsLineClasses) {
  struct Case {
    EventKind kind;
    const char* classes;
  };
  const Case cases[] = {{EventKind::Edge, "ev opp"},
                        {EventKind::Stale, "ev stale"},
                        {EventKind::Connection, "ev conn"},
                        {EventKind::Listing, "ev listing"}};
  for (const Case& c : cases) {
    // The text holds angle brackets so that the expected HTML also pins their escaping.
    Log log(EventLogProps{"Detections", {ev("14:03:07.045", c.kind, "Gate connected <ws>")}});
    EXPECT_EQ(log.host.html(),
              std::string("<div class=\"card events\"><h3>Detections</h3><ul><li class=\"") + c.classes +
                  "\"><span class=\"ev-time\">14:03:07.045</span><span>Gate connected &lt;ws&gt;</span></li></ul></div>")
        << c.classes;
  }
}

TEST(EventLog, KeysCountFromTheOldestLineSoOldLinesKeepThemWhenNewerOnesArrive) {
  // Lines are passed newest first, and the card shows them in the order given.
  std::vector<LogEvent> three = {ev("10:00:03.000", EventKind::Edge, "c"), ev("10:00:02.000", EventKind::Stale, "b"),
                                 ev("10:00:01.000", EventKind::Connection, "a")};
  // The first child of the list element is the fragment that holds the lines. Keys run from the
  // line count down to 1, so the oldest line is "1" here and still "1" once a fourth is put on
  // top; numbering from the top would shift every old line's key.
  EXPECT_EQ(keys_of(find_tag(EventLog({"Events", three}), "ul")->children().at(0)),
            (std::vector<std::string>{"3", "2", "1"}));

  Log log(EventLogProps{"Events", three});
  const std::vector<ui::NodeId> before = log.host.find_all("li");
  auto four = three;
  four.insert(four.begin(), ev("10:00:04.000", EventKind::Listing, "d"));
  EXPECT_EQ(keys_of(find_tag(EventLog({"Events", four}), "ul")->children().at(0)),
            (std::vector<std::string>{"4", "3", "2", "1"}));

  // Drops the batches recorded so far, so the loop below looks only at edits caused by the new
  // props.
  log.host.clear_batches();
  log.set(EventLogProps{"Events", four});
  const std::vector<ui::NodeId> after = log.host.find_all("li");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(std::vector<ui::NodeId>(after.begin() + 1, after.end()), before) << "the old lines keep their nodes";
  EXPECT_EQ(log.host.text(after[0]), "10:00:04.000d");
  // The new line went out in an edit batch; none of its edits rewrites an old line.
  ASSERT_FALSE(log.host.batches().empty());
  for (const auto& batch : log.host.batches())
    for (const auto& edit : batch) EXPECT_NE(edit.op, ui::Op::SetText) << "no old line is rewritten";
}

TEST(EventLog, EqualPropsSkipTheRenderAndAnyChangedFieldRendersAgain) {
  const std::vector<LogEvent> events = {ev("10:00:01.000", EventKind::Edge, "a")};
  Log log(EventLogProps{"Events", events});
  EXPECT_EQ(log.renders(), 1u);
  log.set(EventLogProps{"Events", events});
  EXPECT_EQ(log.renders(), 1u);

  struct Case {
    const char* what;
    EventLogProps props;
  };
  // Each case differs from the one before it, not from the mounted props, in just the named field.
  // Each `set` must therefore add one render, taking the count from 1 to 6.
  const Case changes[] = {
      {"title", {"Detections", events}},
      {"time", {"Detections", {ev("10:00:01.001", EventKind::Edge, "a")}}},
      {"kind", {"Detections", {ev("10:00:01.001", EventKind::Stale, "a")}}},
      {"text", {"Detections", {ev("10:00:01.001", EventKind::Stale, "b")}}},
      {"length", {"Detections", {}}},
  };
  std::uint64_t expected = 1;
  for (const Case& c : changes) {
    log.set(c.props);
    EXPECT_EQ(log.renders(), ++expected) << c.what;
  }
}

}  // namespace
