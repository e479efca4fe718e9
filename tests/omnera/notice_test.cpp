/*
 * Checks how a notice is parsed, matched to an app, fetched and dismissed. Parsing and matching
 * are tested as plain functions, while the fetch tests run check_notice against a fake transport
 * that answers by URL and records the requests in order. Dismissed ids go to a file under
 * XDG_DATA_HOME, which the fixture points at a temporary folder, so a dismissal made in a test
 * affects its next check. Transport and environment belong to the whole process and are set up
 * again before each fixture test.
 */
#include "omnera/notice.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::notice {
namespace {

using namespace omnera::testing;
using namespace std::chrono_literals;

constexpr std::string_view SITE = "https://site";

class Notices : public ::testing::Test {
 protected:
  // DISABLE_UPDATE_CHECK has to be unset, not emptied, because even an empty value switches the
  // check off.
  void SetUp() override {
    reset_transport();
    ::unsetenv("DISABLE_UPDATE_CHECK");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  std::optional<Notice> check() { return run(check_notice(&fake_app, std::string(SITE), 5s)); }
  // Stores the answer under the full URL, so a path must match the requested one exactly.
  void serve(const std::string& path, const std::string& body, std::uint16_t status = 200) {
    answers[std::string(SITE) + path] = HttpResponse{status, body};
  }
  TempFolder data;
};

TEST(ParseNotice, Table) {
  struct Case {
    std::string body;
    std::optional<Notice> notice;
  };
  // Only id and text are required. A null counts as absent for the optional keys but not for id,
  // and unknown keys are ignored. A repeated key, a wrong type or a second object after the first
  // rejects the whole text, while a trailing CR LF is accepted.
  const Case cases[] = {
      {R"({"id":"n1","text":"hi"})", Notice{"n1", std::nullopt, "hi", std::nullopt, std::nullopt}},
      {R"({"text":"hi","id":"n1","apps":["a","b"],"link_text":"More","url":"https://x","extra":{"y":[1]}})" "\r\n",
       Notice{"n1", std::vector<std::string>{"a", "b"}, "hi", "More", "https://x"}},
      {R"({"id":"n1","text":"hi","apps":null,"link_text":null,"url":"https://x"})",
       Notice{"n1", std::nullopt, "hi", std::nullopt, "https://x"}},
      {R"({"id":"n1","id":"n1","text":"hi"})", std::nullopt},
      {R"({"id":"n1"})", std::nullopt},
      {R"({"id":null,"text":"hi"})", std::nullopt},
      {R"({"id":"n1","text":"hi","apps":["a",1]})", std::nullopt},
      {R"({"id":"n1","text":"hi","url":5})", std::nullopt},
      {R"({"id":"n1","text":"hi"}{"id":"n2","text":"x"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_notice(c.body), c.notice) << c.body;
}

TEST(PickNotice, Table) {
  // The near miss {ap} must survive, so only the exact placeholder is replaced, at each place it
  // occurs.
  const Notice base{"n1", std::nullopt, "{app} is {app}; {ap}p", std::nullopt, std::nullopt};
  auto with_apps = [&](std::vector<std::string> apps) {
    Notice n = base;
    n.apps = std::move(apps);
    return n;
  };
  EXPECT_EQ(pick_notice(base, "tolvane", "Tolvane", {})->text, "Tolvane is Tolvane; {ap}p");
  EXPECT_EQ(pick_notice(with_apps({"other", "tolvane"}), "tolvane", "Tolvane", {})->apps,
            (std::vector<std::string>{"other", "tolvane"}));
  // A missing apps list means every app, but an empty list means none.
  EXPECT_EQ(pick_notice(with_apps({}), "tolvane", "Tolvane", {}), std::nullopt);
  // The list is compared with the app's id, case included, and not with its display name.
  EXPECT_EQ(pick_notice(with_apps({"Tolvane"}), "tolvane", "Tolvane", {}), std::nullopt);
  EXPECT_EQ(pick_notice(base, "tolvane", "Tolvane", {"n0", "n1"}), std::nullopt);
  EXPECT_EQ(pick_notice(base, "tolvane", "{app}", {})->text, "{app} is {app}; {ap}p");  // the name is not scanned again
}

TEST_F(Notices, OwnFileFirstThenShared) {
  serve("/downloads/notice.json", R"({"id":"shared","text":"Hello from {app}"})");
  // A 404 for the app's own file sends the check on to the shared one, giving two requests in that
  // order.
  serve("/downloads/tolvane/notice.json", "", 404);
  EXPECT_EQ(check()->text, "Hello from Tolvane");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://site/downloads/tolvane/notice.json");
  EXPECT_EQ(sent[0].user_agent, "tolvane/0.1.48 (notice)");
  EXPECT_EQ(sent[0].timeout, 5s);
  EXPECT_EQ(sent[1].url, "https://site/downloads/notice.json");
}

// Once the app's own file reads well, it decides alone, even when it is addressed to other apps;
// the single request shows that the shared file was not asked for.
TEST_F(Notices, OwnFileForOthersHidesTheShared) {
  serve("/downloads/tolvane/notice.json", R"({"id":"own","text":"x","apps":["other"]})");
  serve("/downloads/notice.json", R"({"id":"shared","text":"y"})");
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Notices, UnreadableOwnFileFallsBack) {
  // The repeated id makes this file unreadable, which is treated like a missing one.
  serve("/downloads/tolvane/notice.json", R"({"id":"own","id":"own","text":"x"})");
  serve("/downloads/notice.json", R"({"id":"shared","text":"y"})");
  EXPECT_EQ(check()->id, "shared");
}

TEST_F(Notices, SwitchedOff) {
  serve("/downloads/notice.json", R"({"id":"shared","text":"y"})");
  ::setenv("DISABLE_UPDATE_CHECK", "", 1);
  EXPECT_EQ(check(), std::nullopt);
  // The switch is looked at before any request goes out.
  EXPECT_TRUE(sent.empty());
  ::unsetenv("DISABLE_UPDATE_CHECK");
  // Without an app there is no notice, even with the switch cleared again.
  EXPECT_EQ(run(check_notice(nullptr, std::string(SITE), 5s)), std::nullopt);
}

// Ids are kept as a JSON array in the order they were dismissed, and dismissing one twice leaves
// the file as it was. The quotes in the second id check that it is escaped on writing and restored
// on reading.
TEST_F(Notices, Dismissed) {
  const auto file = data.path() / "hallicor" / "dismissed-notices.json";
  EXPECT_EQ(dismissed_path(), file);
  serve("/downloads/tolvane/notice.json", R"({"id":"own","text":"x"})");
  dismiss_notice("own");
  EXPECT_EQ(read_text(file), R"(["own"])");
  EXPECT_EQ(check(), std::nullopt);
  dismiss_notice("say \"hi\"");
  EXPECT_EQ(read_text(file), R"(["own","say \"hi\""])");
  dismiss_notice("own");
  EXPECT_EQ(read_text(file), R"(["own","say \"hi\""])");
  EXPECT_EQ(load_dismissed(), (std::vector<std::string>{"own", "say \"hi\""}));

  // One element that is not a string makes the whole list read as empty, so the next dismissal
  // starts a new list and "a" is lost.
  write_text(file, R"(["a",1])");
  EXPECT_TRUE(load_dismissed().empty());
  dismiss_notice("b");
  EXPECT_EQ(read_text(file), R"(["b"])");
  write_text(file, "[\"a\"] \n");
  EXPECT_EQ(load_dismissed(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace omnera::notice
