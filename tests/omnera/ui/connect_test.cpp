/*
 * Checks the window that explains how to connect the application to Claude and Codex, by mounting
 * it in a headless host and comparing texts, HTML, clipboard contents and the number of close
 * calls. The fixtures build on each other: the plain one mounts the window, the next also
 * registers the application record, and the last also replaces the environment so that the config
 * file button works in a temporary folder with a fake opener. The test without a record has to run
 * before the others, since registering lasts for the whole process.
 */
#include "omnera/ui/connect.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "omnera/app.hpp"
#include "omnera/mcp/connect.hpp"
#include "platform/ui/headless.hpp"

namespace omnera::ui::connect {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using ui::el;

// Counted globally because the callback is shared by all the windows mounted here; SetUp sets it
// back to 0.
int g_closes = 0;
const ui::Callback<void()> count_close = [] { ++g_closes; };

const char* INTRO = "Ask Claude about the market.";
const char* EXAMPLES = "“Where is SOL cheapest?”";

ConnectWindowProps props(std::optional<ui::Element> extra = {}, std::optional<std::string> note = {}) {
  return {.extra = std::move(extra), .intro = INTRO, .examples = EXAMPLES, .note = std::move(note), .on_close = count_close};
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { g_closes = 0; }
  void mount(ConnectWindowProps p) { host.mount(ui::component(ConnectWindow, std::move(p))); }
  // Texts of all matches in the order the host finds them, so comparing lists checks number and
  // order as well as wording.
  std::vector<std::string> texts(std::string_view selector) const {
    std::vector<std::string> out;
    for (auto node : host.find_all(selector)) out.push_back(host.text(node));
    return out;
  }
  std::vector<std::string> copy_labels() const { return texts(".omnera-connect-snippet button"); }

  ui::HeadlessHost host;
};

// Runs first: the record is registered once per process, by the tests after it.
TEST_F(ConnectTest, BeforeTheRecordTheTextsCarryNoName) {
  if (app_info()) GTEST_SKIP() << "the record is already registered in this process";
  mount(props());
  // The two spaces are right: the missing name would stand between them.
  EXPECT_EQ(host.text(host.find("h2")), "Use  from Claude or Codex");
  EXPECT_EQ(texts("pre")[0], mcp::connect_snippet("").desktop_config);
}

// Registers the record in a fixture of its own, so that the test above can still run without one.
class ConnectWithRecord : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    init({.id = "tolvane", .name = "Tolvane", .version = "0.1.48", .telemetry_id = "pellinor"});
  }
};

TEST_F(ConnectWithRecord, ShowsTheFourStepsWithTheRegistrationTexts) {
  mount(props());
  // The expected commands come from the same function the library offers, so this test checks that
  // the window shows them unchanged, not what they say.
  const auto snippets = mcp::connect_snippet("tolvane");
  EXPECT_EQ(host.text(host.find("h2")), "Use Tolvane from Claude or Codex");
  EXPECT_EQ(host.html(host.find(".omnera-vell-close")), "<button class=\"omnera-vell-close\" title=\"Close\">×</button>");
  EXPECT_EQ(host.find_all(".omnera-vell-backdrop .omnera-vell-window.omnera-connect-window").size(), 1u);
  EXPECT_EQ(host.find_all("style").size(), 2u);
  EXPECT_EQ(host.html(host.find(".omnera-vell-body p")), std::string("<p>") + INTRO + "</p>");
  // The step's number is an element inside the heading, so its text runs straight into the title:
  // "1" and "Claude Desktop" give "1Claude Desktop".
  EXPECT_EQ(texts(".omnera-connect-step h3"),
            (std::vector<std::string>{"1Claude Desktop – Chat", "2Claude Code – terminal and the desktop app’s Code tab",
                                      "3Codex", "4Try it"}));
  EXPECT_EQ(texts(".omnera-connect-num"), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Five hints for four steps, as the first step has two. The second ends in "Open config file"
  // because the button sits in that paragraph and its label is part of the text.
  EXPECT_EQ(texts(".omnera-connect-step .omnera-vell-hint"),
            (std::vector<std::string>{
                "Open Claude’s config file, paste this in and save, then quit Claude completely and open it again. "
                "Tolvane then shows under Connectors. If the file already has an mcpServers section, add just the "
                "tolvane entry to it.",
                "The file: " + std::string(snippets.config_label) + " Open config file",
                "Run this once in a terminal. It connects the claude command and the Code tab, not the Chat side "
                "above. If it says the server already exists, it is already connected there.",
                "Run this once in a terminal:", std::string("Ask: ") + EXAMPLES}));
  EXPECT_EQ(texts(".omnera-connect-step .omnera-vell-hint code"), (std::vector<std::string>{"mcpServers", "tolvane"}));
  EXPECT_EQ(texts("pre"), (std::vector<std::string>{snippets.desktop_config, snippets.claude_code, snippets.codex}));
  EXPECT_EQ(copy_labels(), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
  EXPECT_EQ(host.html(host.find(".omnera-connect-note")),
            "<p class=\"omnera-vell-hint omnera-connect-note\">Claude in the browser can’t use this: it only connects "
            "to servers on the internet, and Tolvane runs on your computer. Any other app that speaks MCP can, with "
            "the same command: <code>" +
                ui::escape_text(snippets.exe) + " mcp</code></p>");
}

TEST_F(ConnectWithRecord, TheExtraFollowsTheIntroductionAndTheNoteLeadsTheClosingNote) {
  mount(props(el("p").cls("extra").text("Read-only for now."), "Cursor too."));
  auto body = host.html(host.find(".omnera-vell-body"));
  auto intro = body.find(INTRO), extra = body.find("Read-only for now."), step1 = body.find("omnera-connect-step");
  EXPECT_TRUE(intro < extra && extra < step1) << body;
  // rfind from position 0 can match only at the very start, so a result of 0 means "starts with".
  EXPECT_EQ(host.text(host.find(".omnera-connect-note")).rfind("Cursor too. Claude in the browser can’t", 0), 0u);
}

TEST_F(ConnectWithRecord, ClosesFromTheCloseButtonTheBackdropAndEscapeOnly) {
  mount(props());
  // All of these lie inside the backdrop, which closes on a click, so a click on them must not
  // count as one on the backdrop.
  for (const char* inside : {".omnera-vell-window", "h2", ".omnera-vell-body", "pre", ".omnera-connect-snippet button",
                             ".omnera-connect-num", "code", ".omnera-connect-note"})
    host.click(inside);
  EXPECT_EQ(g_closes, 0);
  host.click(".omnera-vell-close");
  host.click(".omnera-vell-backdrop");
  EXPECT_EQ(g_closes, 2);
  // Escape is caught by a script in the page, which the headless host doesn't run; the test finds
  // that script by its text and sends the message in its place. The count of 3 below means that it
  // closes exactly once.
  for (const auto& s : host.scripts())
    if (s.body.find("'Escape'") != std::string::npos) host.send(s.script, "true");
  EXPECT_EQ(g_closes, 3);
}

TEST_F(ConnectWithRecord, CopyingSaysCopiedOnlyWhenTheClipboardTookTheText) {
  mount(props());
  const auto snippets = mcp::connect_snippet("tolvane");
  // Fetched once and clicked again later: a button must keep its node while its label changes.
  auto buttons = host.find_all(".omnera-connect-snippet button");
  host.click(buttons[1]);
  EXPECT_EQ(copy_labels(), (std::vector<std::string>{"Copy", "Copied ✓", "Copy"})) << "only that snippet";
  EXPECT_EQ(host.clipboard(), (std::vector<std::string>{snippets.claude_code}));

  // From here on copying fails. Only the label of the button clicked may change; the second keeps
  // its "Copied ✓".
  host.fail_clipboard("no display");
  host.click(buttons[0]);
  EXPECT_EQ(copy_labels(), (std::vector<std::string>{"Couldn't copy", "Copied ✓", "Copy"}));
  host.fail_clipboard(std::nullopt);
  host.click(buttons[0]);  // a later try that works says so
  EXPECT_EQ(copy_labels(), (std::vector<std::string>{"Copied ✓", "Copied ✓", "Copy"}));
  EXPECT_EQ(host.clipboard().back(), snippets.desktop_config);
}

TEST(Snippet, CopiesTheTextUnchanged) {
  // Quotes, a line break, a tab, backslashes, shell syntax and tags: put into the page unescaped,
  // "</pre>" would end the element early, and any quoting added for the shell would show in the
  // clipboard.
  const std::string odd = "say \"hi\" 'there'\n\\path\\to\t$(x) `y` </pre><script>";
  ui::HeadlessHost host;
  host.mount(ui::component(Snippet, SnippetProps{odd}));
  EXPECT_EQ(host.text(host.find("pre")), odd);
  host.click("button");
  EXPECT_EQ(host.clipboard(), (std::vector<std::string>{odd}));
  EXPECT_EQ(host.text(host.find("button")), "Copied ✓");
}

// "Open config file" against a configuration folder and an opener of the test's.
class OpenConfig : public ConnectWithRecord {
 protected:
  void SetUp() override {
    ConnectWithRecord::SetUp();
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("omnera_connect_" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    // Stands in for the desktop's opener and adds its arguments to the file "opened", one per
    // line. The script names /bin/sh by its full path, as PATH will hold nothing but this folder.
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir / "opened").string()
                                           << "\"\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    // Saved before PATH is replaced, for TearDown to put back. getenv gives null for an unset
    // variable, and a string can't be made from null.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    mount(props());
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The opener runs detached and may still be writing its record.
    std::error_code ec;
    // A file written during the removal can leave the folder not empty, which makes remove_all
    // fail; it is tried up to 100 times, 20ms apart, so for about two seconds.
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(dir, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> hints() const { return texts(".omnera-connect-step .omnera-vell-hint"); }

  fs::path dir;
  std::string saved_path;
};

TEST_F(OpenConfig, ShowsTheFailureUnderTheButtonAndALaterSuccessClearsIt) {
  // A plain file where the configuration folder should be, so that making "Claude" inside it has
  // to fail.
  std::ofstream(dir / "plain") << "not a folder";
  ::setenv("XDG_CONFIG_HOME", (dir / "plain").c_str(), 1);
  host.click(".omnera-connect-step p button");
  auto shown = hints();
  // The usual five hints and the error, which comes at index 2, right after the line with the
  // button.
  ASSERT_EQ(shown.size(), 6u);
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_EQ(shown[2].rfind("Couldn't make " + (dir / "plain" / "Claude").string() + ": ", 0), 0u) << shown[2];

  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  host.click(".omnera-connect-step p button");
  EXPECT_EQ(hints().size(), 5u) << "the error went";
  const fs::path file = dir / "config" / "Claude" / "claude_desktop_config.json";
  EXPECT_EQ(read(file), mcp::CLAUDE_CONFIG_STARTER) << "created when missing";

  // Contents unlike the starter's, so that writing the starter again would be noticed.
  std::ofstream(file) << "{\"mcpServers\": {\"other\": {}}}";
  host.click(".omnera-connect-step p button");
  EXPECT_EQ(read(file), "{\"mcpServers\": {\"other\": {}}}") << "an existing file is opened as it is";
  EXPECT_EQ(hints().size(), 5u);
}

// The label names the file the button opens, "~/" standing for the home
// folder, wherever the configuration folder is.
TEST_F(OpenConfig, TheFileLabelNamesTheFileTheButtonOpens) {
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const fs::path home = dir / "ann";
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::optional<fs::path> config_home;  // $XDG_CONFIG_HOME; none: unset
    std::string label;
  };
  const std::string file = "/Claude/claude_desktop_config.json";
  // "a/../b" must be shown resolved, as "~/b". "ann2" begins with the same letters as the home
  // folder "ann", so comparing the paths as plain text would wrongly shorten it. The first and
  // last rows name the same file.
  const std::vector<Case> cases = {
      {std::nullopt, "~/.config" + file},
      {home / "conf", "~/conf" + file},
      {home / "a" / ".." / "b", "~/b" + file},
      {dir / "elsewhere", (dir / "elsewhere").string() + file},
      {dir / "ann2", (dir / "ann2").string() + file},  // beside the home folder, not in it
      {fs::path("relative"), "~/.config" + file},      // not absolute: ignored
  };
  for (const Case& c : cases) {
    if (c.config_home) {
      ::setenv("XDG_CONFIG_HOME", c.config_home->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // A new window for each case, mounted after the environment is set, so that its label is made
    // from these values.
    ui::HeadlessHost window;
    window.mount(ui::component(ConnectWindow, props()));
    const auto shown = window.find_all(".omnera-connect-step .omnera-vell-hint");
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(window.text(shown[1]), "The file: " + c.label + " Open config file");

    // Turns the label back into a path: substr(1) drops the "~" and keeps the slash, so "~/conf/…"
    // becomes the home folder followed by "/conf/…".
    const fs::path named = c.label.starts_with("~/") ? fs::path(home.string() + c.label.substr(1)) : fs::path(c.label);
    // Removed first, so that finding it after the click proves this click made it and not an
    // earlier row.
    fs::remove(named);
    window.click(".omnera-connect-step p button");
    EXPECT_TRUE(fs::exists(named)) << c.label << ": the button made another file";
  }
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace omnera::ui::connect
