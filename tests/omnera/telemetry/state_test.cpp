/*
 * Checks who may be tracked and how that choice is stored. The opt-out tests pass environment and
 * shell values in by hand; the consent tests use a real state file in a temporary folder together
 * with the process environment. An opt-out variable wins over the file, then the user's answer
 * counts, and only without an answer does it matter whether the user was informed. The state must
 * read strictly, because a damaged file must not pass for consent. The remaining tests cover the
 * data folder and the random ids.
 */
#include "omnera/telemetry/state.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/fakes/unprivileged.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::telemetry {
namespace {

using namespace omnera::testing;

const AppInfo& tolvane = fake_app;

struct OptOutCase {
  std::map<std::string, std::string> env;  // the process environment
  // False passes a null shell map, meaning not known yet, which differs from a known map that is
  // empty.
  bool shell_set;
  bool opted_out;
};

TEST(OptOut, TruthTable) {
  const std::vector<std::string> names = opt_out_vars(&tolvane);
  // DISABLE_UPDATE_CHECK opts out by being set at all, whatever its value. The other variables go
  // by value: empty, 0, false and no mean no opt-out, with case and outer blanks ignored, and the
  // remaining values here opt out, even "off".
  const OptOutCase cases[] = {
      {{}, false, true},  // the environment is not trusted before the shell map is set
      {{}, true, false},
      {{{"DISABLE_UPDATE_CHECK", ""}}, true, true},
      {{{"DISABLE_UPDATE_CHECK", "0"}}, true, true},
      {{{"DISABLE_UPDATE_CHECK", "false"}}, true, true},
      {{{"DO_NOT_TRACK", " False "}}, true, false},
      {{{"DO_NOT_TRACK", "NO"}}, true, false},
      {{{"DO_NOT_TRACK", "0"}}, true, false},
      {{{"DO_NOT_TRACK", ""}}, true, false},
      {{{"DO_NOT_TRACK", "1"}}, true, true},
      {{{"DO_NOT_TRACK", "yes"}}, true, true},
      {{{"DO_NOT_TRACK", "off"}}, true, true},
      {{{"HALLICOR_NO_TELEMETRY", "1"}}, true, true},
      {{{"TOLVANE_NO_TELEMETRY", "true"}}, true, true},
      {{{"TOLVANE_NO_TELEMETRY", "0"}}, true, false},
      // A variable that is set wins over the missing others, even before the shell map.
      {{{"DO_NOT_TRACK", "1"}}, false, true},
  };
  const ShellEnv empty_shell;
  for (const auto& c : cases) {
    // Looks in the row's own map, so the table does not depend on the environment the tests run
    // in.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    // The brackets make blanks in a value visible when a row fails.
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=[" + v + "] ";
    EXPECT_EQ(opted_out(names, env, c.shell_set ? &empty_shell : nullptr), c.opted_out)
        << label << (c.shell_set ? "shell set" : "shell unset");
  }
}

TEST(OptOut, ShellMapIsConsultedForMissingVariables) {
  const std::vector<std::string> names = opt_out_vars(&tolvane);
  EnvLookup none = [](const std::string&) { return std::nullopt; };
  const ShellEnv shell{{"DO_NOT_TRACK", "1"}};
  EXPECT_TRUE(opted_out(names, none, &shell));
  // Variable names are matched with their case, so the lower-case name does not count.
  const ShellEnv other{{"do_not_track", "1"}};
  EXPECT_FALSE(opted_out(names, none, &other));
}

TEST(OptOut, VariableNames) {
  EXPECT_EQ(opt_out_vars(nullptr), (std::vector<std::string>{"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK",
                                                              "HALLICOR_NO_TELEMETRY"}));
  // The app's own variable is added after the three general ones, which are all that is left
  // without an app.
  EXPECT_EQ(opt_out_vars(&tolvane).back(), "TOLVANE_NO_TELEMETRY");
  // Letters are raised to upper case, and both the hyphen and the dot become underscores.
  EXPECT_EQ(app_opt_out_var("my-app.beta"), "MY_APP_BETA_NO_TELEMETRY");
}

// The text is fixed to the byte, with two spaces of indent. An open answer is written as null, and
// milestones are left out while there are none.
TEST(StateFile, Bytes) {
  EXPECT_EQ(encode_state(State{}),
            "{\n  \"consent\": null,\n  \"informed\": false,\n  \"install_id\": \"\",\n  \"first_seen\": \"\"\n}");
  State full{true, true, "0123456789abcdef0123456789abcdef", "2026-12-26", {"a", "b"}};
  EXPECT_EQ(encode_state(full),
            "{\n  \"consent\": true,\n  \"informed\": true,\n  \"install_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"first_seen\": \"2026-12-26\",\n  \"milestones\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(decode_state(encode_state(full)), full);
}

TEST(StateFile, StrictReading) {
  struct Case {
    std::string text;
    std::optional<State> state;
  };
  // Missing fields take their defaults, and unknown keys are skipped. An array gives the fields in
  // order and may stop early, but a sixth element is refused. Null is accepted for consent, where
  // it means no answer, and refused for informed. A repeated key, trailing text or bytes that are
  // not UTF-8 leave no state at all.
  const Case cases[] = {
      {R"({"informed":true})", State{std::nullopt, true, "", "", {}}},
      {R"({"consent":false,"extra":[1,{"x":2}]})", State{false, false, "", "", {}}},
      {R"({"consent":null,"milestones":["m"]})", State{std::nullopt, false, "", "", {"m"}}},
      {R"([true,true,"id","2020-01-01"])", State{true, true, "id", "2020-01-01", {}}},
      {R"([false])", State{false, false, "", "", {}}},
      {"{}  \n", State{}},
      {R"({"informed":true,"informed":true})", std::nullopt},
      {R"({"informed":true} x)", std::nullopt},
      {R"({"informed":"yes"})", std::nullopt},
      {R"({"informed":null})", std::nullopt},
      {R"({"install_id":7})", std::nullopt},
      {R"([true,true,"id","d",[],1])", std::nullopt},
      {"\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_state(c.text), c.state) << c.text;
}

class Consent : public ::testing::Test {
 protected:
  // The shell map has to be set, if only to an empty one: while it is unknown, missing variables
  // count as an opt-out and telemetry would be off in each test. Clearing the variables also
  // removes what an earlier test has set.
  void SetUp() override {
    set_shell_env({});
    for (const auto& name : opt_out_vars(&tolvane)) ::unsetenv(name.c_str());
  }
  std::filesystem::path state_path() const { return dir.path() / "telemetry.json"; }
  TempFolder dir;
};

TEST_F(Consent, WishFromAnswerAndInformed) {
  struct Case {
    std::optional<bool> consent;
    bool informed;
    bool enabled;
  };
  // An answer decides by itself: false stays off although informed, and true is on although not
  // informed. With no answer, informed makes the difference.
  const Case cases[] = {{std::nullopt, false, false}, {std::nullopt, true, true}, {false, true, false},
                        {true, false, true}, {false, false, false}};
  for (const auto& c : cases) {
    save_state(dir.path(), State{c.consent, c.informed, "", "", {}});
    EXPECT_EQ(telemetry_enabled(dir.path()), c.enabled) << c.consent.value_or(2) << " " << c.informed;
  }
  // This state alone would enable telemetry, so the false below comes from the variable.
  save_state(dir.path(), State{true, true, "", "", {}});
  ::setenv("DO_NOT_TRACK", "1", 1);
  EXPECT_FALSE(telemetry_enabled(dir.path()));
}

TEST_F(Consent, MissingFileIsTheDefault) {
  // Missing is reported apart from Unreadable, though neither enables telemetry.
  EXPECT_EQ(read_state(dir.path()), (LoadedState{State{}, StateFile::Missing}));
  EXPECT_FALSE(telemetry_enabled(dir.path()));
  EXPECT_EQ(consent_answer(dir.path()), std::nullopt);
}

TEST_F(Consent, MarkInformedWritesOnce) {
  mark_informed(dir.path());
  EXPECT_EQ(load_state(dir.path()), (State{std::nullopt, true, "", "", {}}));
  // An informed state is not rewritten: a marker put in its place survives.
  write_text(state_path(), R"({"informed":true,"install_id":"kept"})");
  mark_informed(dir.path());
  // The text lacks keys and line breaks that encode_state writes, so any rewrite would show.
  EXPECT_EQ(read_text(state_path()), R"({"informed":true,"install_id":"kept"})");
}

// Saying no also removes events already recorded, so they cannot be sent after a later yes.
TEST_F(Consent, TurnOffDeletesTheQueue) {
  write_text(dir.path() / "events.jsonl", "{}\n");
  set_consent(dir.path(), false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.jsonl"));
  EXPECT_EQ(consent_answer(dir.path()), false);
  set_consent(dir.path(), false);  // no queue now: nothing fails
  set_consent(dir.path(), true);
  EXPECT_EQ(consent_answer(dir.path()), true);
  // An answer leaves informed alone; it was never set here and stays false.
  EXPECT_TRUE(load_state(dir.path()).informed == false);
}

// A state file that exists but does not read may hold a "Turn off": it never
// counts as consent, is not rewritten by the banner being shown, and the
// question is asked again.
TEST_F(Consent, UnreadableFileIsNoConsent) {
  // The repeated consent key is what makes the strict reader refuse this text.
  const std::string broken = R"({"consent":false,"informed":true,"consent":false})";
  write_text(state_path(), broken);
  EXPECT_EQ(read_state(dir.path()).file, StateFile::Unreadable);
  EXPECT_FALSE(telemetry_enabled(dir.path()));
  EXPECT_EQ(consent_answer(dir.path()), std::nullopt);
  mark_informed(dir.path());
  EXPECT_EQ(read_text(state_path()), broken);
  EXPECT_FALSE(telemetry_enabled(dir.path()));
  // An explicit answer may replace the damaged file, unlike mark_informed above.
  set_consent(dir.path(), true);
  EXPECT_EQ(consent_answer(dir.path()), true);
  EXPECT_TRUE(telemetry_enabled(dir.path()));
}

TEST_F(Consent, FailedSaveLeavesTheOldFileAndNoTemporary) {
  save_state(dir.path(), State{true, true, "", "", {}});
  // A folder anyone may enter and no one but root may write to; the save is
  // made as a user without root's rights.
  ::chmod(dir.path().c_str(), 0555);
  // The empty text returned means that save_state came back normally: a failed save is not thrown
  // to the caller.
  EXPECT_EQ(fakes::as_unprivileged([&]() -> std::string {
              save_state(dir.path(), State{false, true, "", "", {}});
              return "";
            }),
            "");
  ::chmod(dir.path().c_str(), 0700);
  // The failed save carried a no, so reading yes shows that the old file is intact.
  EXPECT_EQ(consent_answer(dir.path()), true);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is the state file; a temporary left behind would make it two.
  EXPECT_EQ(entries, 1u);
}

// An absolute XDG_DATA_HOME is used as it stands. A relative one is ignored in favour of
// .local/share under HOME, and without an app there is no folder.
TEST(TelemetryDir, UnderTheLocalDataFolderOrTheCurrentOne) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  EXPECT_EQ(telemetry_dir(&tolvane), data.path() / "hallicor" / "telemetry" / "pellinor");
  EXPECT_EQ(telemetry_dir(nullptr), std::nullopt);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(telemetry_dir(&tolvane), std::filesystem::path("/nonexistent-home/.local/share/hallicor/telemetry/pellinor"));
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

TEST(RandomId, ThirtyTwoHexDigits) {
  const std::string a = random_id().value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 128 random bits are the same only with negligible chance.
  EXPECT_NE(a, random_id());
  // Fills byte i with i * 17, which is 0x11 times i, so each byte shows its index as a doubled
  // digit. The last of the 16 is 15 * 17 = 255, which still fits in a byte.
  const RandomFill counting = [](std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
    return true;
  };
  EXPECT_EQ(random_id(counting), "00112233445566778899aabbccddeeff");
  // The small values check that each byte gives two digits: 0x0f must become 0f, not f.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

// A generator that fails gives no id, and the process goes on.
TEST(RandomId, AFailedGeneratorGivesNoId) {
  const RandomFill failing = [](std::span<std::uint8_t>) { return false; };
  // A failed fill must not be passed off as an id of zeros or leftover bytes.
  EXPECT_EQ(random_id(failing), std::nullopt);
}

}  // namespace
}  // namespace omnera::telemetry
