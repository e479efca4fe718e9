/*
 * Checks the texts offered for adding an MCP server to a client, and the opening of the Claude
 * desktop config file. make_snippet builds a JSON block and two command lines from a name and a
 * path, and connect_snippet does the same with the path of the running program. The OpenConfig
 * fixture gives each test a fresh folder and a small script as the opener, which writes its
 * arguments to a file there. The opener may still be running when open_config_file returns, so
 * tests wait for that file.
 */
#include "omnera/mcp/connect.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fakes/unprivileged.hpp"

namespace omnera::mcp {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that can't be opened gives empty text, so a
// missing one shows up as a failed comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MakeSnippet, PlainPath) {
  const ConnectSnippets s = make_snippet("tolvane", "/opt/tolvane/bin/tolvane");
  EXPECT_EQ(s.exe, "/opt/tolvane/bin/tolvane");
  EXPECT_EQ(s.desktop_config,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tolvane\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/tolvane/bin/tolvane\"\n"
            "    }\n"
            "  }\n"
            "}");
  // What follows -- is the server's own command line, so the last mcp is an argument for tolvane,
  // just as in args above.
  EXPECT_EQ(s.claude_code, "claude mcp add tolvane --scope user -- /opt/tolvane/bin/tolvane mcp");
  EXPECT_EQ(s.codex, "codex mcp add tolvane -- /opt/tolvane/bin/tolvane mcp");
  EXPECT_EQ(s.config_label, "~/.config/Claude/claude_desktop_config.json");
}

TEST(MakeSnippet, PathsWithBlanksQuotesAndBackslashesSurviveTheShell) {
  const ConnectSnippets s = make_snippet("tolvane", R"(/home/a b/it's "x"\$HOME/tolvane)");
  // Inside single quotes the shell leaves $, double quotes and backslashes alone. Only the single
  // quote needs care: the quoting is closed, an escaped quote is added and the quoting opens
  // again, so it's becomes it'\''s.
  EXPECT_EQ(s.claude_code, R"(claude mcp add tolvane --scope user -- '/home/a b/it'\''s "x"\$HOME/tolvane' mcp)");
  EXPECT_EQ(s.codex, R"(codex mcp add tolvane -- '/home/a b/it'\''s "x"\$HOME/tolvane' mcp)");
  // JSON has its own escapes and no shell reads this text, so the path gets no single quotes,
  // while double quotes and the backslash are escaped.
  EXPECT_NE(s.desktop_config.find(R"("command": "/home/a b/it's \"x\"\\$HOME/tolvane")"), std::string::npos)
      << s.desktop_config;
  EXPECT_EQ(s.exe, R"(/home/a b/it's "x"\$HOME/tolvane)");
}

TEST(MakeSnippet, EmptyNameLeavesTwoSpaces) {
  const ConnectSnippets s = make_snippet("", "/bin/t");
  EXPECT_EQ(s.claude_code, "claude mcp add  --scope user -- /bin/t mcp");
  EXPECT_EQ(s.codex, "codex mcp add  -- /bin/t mcp");
  EXPECT_NE(s.desktop_config.find("    \"\": {\n"), std::string::npos);
}

TEST(ShellWord, Table) {
  // Words made of plain characters stay bare. A tilde needs quotes because the shell would turn it
  // into the home folder. A lone quote becomes an empty quoted part, an escaped quote and another
  // empty part. The empty word stays empty and is not written as a pair of quotes.
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"tolvane", "tolvane"},
      {"/usr/bin/tolvane-0.1.48", "/usr/bin/tolvane-0.1.48"},
      {"a b", "'a b'"},
      {"~/t", "'~/t'"},
      {"$x", "'$x'"},
      {"`x`", "'`x`'"},
      {"'", "''\\'''"},
      {"a;b", "'a;b'"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(shell_word(in), out) << in;
}

TEST(ConnectSnippet, UsesTheRunningExecutable) {
  const ConnectSnippets s = connect_snippet("tolvane");
  // On Linux this link leads to the running program, which here is the test binary.
  EXPECT_EQ(s.exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(s, make_snippet("tolvane", s.exe));
}

TEST(ClaudeConfigPath, Table) {
  EXPECT_EQ(claude_config_path({"/x/conf", "/home/u"}), fs::path("/x/conf/Claude/claude_desktop_config.json"));
  EXPECT_EQ(claude_config_path({"", "/home/u"}), fs::path("/home/u/.config/Claude/claude_desktop_config.json"));
  // A relative config folder is treated as if it were not set, and the home folder is used
  // instead.
  EXPECT_EQ(claude_config_path({"relative", "/home/u"}),
            fs::path("/home/u/.config/Claude/claude_desktop_config.json"));
  EXPECT_EQ(claude_config_path({"", ""}), std::nullopt);
  // The home folder must be absolute too; with neither usable there is no path to give.
  EXPECT_EQ(claude_config_path({"", "relative"}), std::nullopt);
}

class OpenConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/omnera-connect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // An opener that records its arguments; the record appears whole, by a
    // rename, once they are all written.
    opener = root / "opener";
    // printf repeats its format for each argument, so an unexpected second argument would show up
    // as a second line in opened.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root / "opened.part").string()
                          << "\" && mv \"" << (root / "opened.part").string() << "\" \""
                          << (root / "opened").string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    file = root / "conf" / "Claude" / "claude_desktop_config.json";
  }
  void TearDown() override { fs::remove_all(root); }

  // Waits at most 1000 times 10 ms, about ten seconds. After that the missing file reads as empty
  // text and the caller's comparison fails.
  std::string wait_for_opened() {
    for (int i = 0; i < 1000 && !fs::exists(root / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_text(root / "opened");
  }

  fs::path root, opener, file;
};

TEST_F(OpenConfig, CreatesTheFolderAndTheStarterThenOpens) {
  ASSERT_TRUE(open_config_file(file, opener.string()).has_value());
  EXPECT_EQ(read_text(file), "{\n  \"mcpServers\": {}\n}\n");
  // The three lines take 2, 19 and 2 bytes, each with its line break.
  EXPECT_EQ(read_text(file).size(), 23u);
  EXPECT_EQ(wait_for_opened(), file.string() + "\n");
}

TEST_F(OpenConfig, NeverWritesAnExistingFile) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "mine";
  ASSERT_TRUE(open_config_file(file, opener.string()).has_value());
  EXPECT_EQ(read_text(file), "mine");
  // Lets the opener finish before TearDown removes the folder it writes into.
  wait_for_opened();
}

TEST_F(OpenConfig, AnUnreadableFolderIsNotWrittenInto) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "mine";
  // The unprivileged user runs the opener and records into the folder.
  fs::permissions(root, fs::perms::all);
  // The kernel needs the execute right to start the script, and the shell that runs it needs the
  // read right.
  fs::permissions(opener, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Without the execute right on the folder, nothing inside can be looked up, so asking whether
  // the file exists fails instead of answering no.
  fs::permissions(file.parent_path(), fs::perms::owner_write, fs::perm_options::replace);
  // A file it may not look at could still be there: nothing is made, and the
  // opener is started on it all the same.
  EXPECT_EQ(fakes::as_unprivileged([&]() -> std::string {
              const auto result = open_config_file(file, opener.string());
              return result ? "" : result.error();
            }),
            "");
  EXPECT_EQ(wait_for_opened(), file.string() + "\n");
  // The rights must be back before the file is read here and before TearDown empties the folder.
  fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(read_text(file), "mine");
}

TEST_F(OpenConfig, AFolderThatCannotBeMade) {
  std::ofstream(root / "conf") << "a file in the way";
  const auto result = open_config_file(file, opener.string());
  ASSERT_FALSE(result.has_value());
  // The message names the whole folder that was wanted, not conf, the part that is in the way.
  EXPECT_EQ(result.error(), "Couldn't make " + file.parent_path().string() + ": Not a directory");
}

TEST_F(OpenConfig, AnOpenerThatCannotStart) {
  const auto result = open_config_file(file, (root / "missing-opener").string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Couldn't open " + file.string() + ": No such file or directory");
  // The starter is written before the opener is tried, and it stays when the opener fails.
  EXPECT_EQ(read_text(file), "{\n  \"mcpServers\": {}\n}\n");
}

TEST_F(OpenConfig, AnOpenerNotOnThePath) {
  const auto result = open_config_file(file, "no-such-opener-anywhere");
  ASSERT_FALSE(result.has_value());
  // A name without a slash is searched for on PATH, and a failed search has its own wording
  // instead of the system's error text.
  EXPECT_EQ(result.error(), "Couldn't open " + file.string() + ": no-such-opener-anywhere was not found");
}

}  // namespace
}  // namespace omnera::mcp
