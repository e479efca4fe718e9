/*
 * Tests how the feedback address is built and how an address is handed to an external opener. The
 * address tests compare strings, with and without a site set in the environment. The opener tests
 * run a small shell script in place of a browser; it records its arguments in a file that
 * recorded() waits for and reads back.
 */
#include "omnera/ui/open_url.hpp"

#include "omnera/site.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace omnera::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FeedbackUrl, FillsInTheNameAndVersionEncodingOnlyBlanks) {
  ::unsetenv("HALLICOR_SITE_URL");
  struct Case {
    std::string_view name;
    std::string_view version;
    std::string expected_query;
  };
  // Each blank becomes its own %20, so "a  b" gives a%20%20b and " edge " keeps both its ends. An
  // empty version still leaves "&v=" in place.
  const Case cases[] = {
      {"Tolvane", "0.1.48", "service=tools&app=Tolvane&v=0.1.48"},
      {"Two Words", "1.0", "service=tools&app=Two%20Words&v=1.0"},
      {"a  b", "1", "service=tools&app=a%20%20b&v=1"},
      {" edge ", "", "service=tools&app=%20edge%20&v="},
      {"R&D/ü?#%+", "2.0-beta 1", "service=tools&app=R&D/ü?#%+&v=2.0-beta 1"},  // nothing else is touched
      {"", "", "service=tools&app=&v="},
  };
  for (const auto& c : cases) {
    AppInfo app{.id = "x", .name = c.name, .version = c.version, .telemetry_id = "y"};
    EXPECT_EQ(feedback_url(&app), fmt::format("{}/en/contact?{}", omnera::DEFAULT_SITE_URL, c.expected_query)) << c.name;
  }
  const std::string bare = feedback_url(nullptr);
  EXPECT_EQ(bare, fmt::format("{}/en/contact?service=tools", omnera::DEFAULT_SITE_URL));
  EXPECT_EQ(feedback_url(), feedback_url(nullptr)) << "no record registered in this program";

  ::setenv("HALLICOR_SITE_URL", "http://127.0.0.1:8123/", 1);
  // The site ends in a slash and the path begins with one, yet a single slash must remain between
  // them.
  const std::string local = feedback_url(nullptr);
  EXPECT_EQ(local, "http://127.0.0.1:8123/en/contact?service=tools");
  ::unsetenv("HALLICOR_SITE_URL");
}

// An opener that writes each argument it was given on a line of its own.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir = fs::temp_directory_path() / ("omnera_open_url_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    opener = dir / "opener";
    record = dir / "args";
    // The arguments go to a .tmp file that is then renamed, so once the record exists it is
    // complete and recorded() can't read half of it.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record.string()
                          << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    // A file written by ofstream has no execute permission, and the script could not be started
    // without it.
    fs::permissions(opener, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string recorded(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // If the wait ran out, the file can't be opened and the result is an empty string. A wait of
    // 0ms reads whatever is there at once.
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir, opener, record;
};

TEST_F(OpenerTest, AnAcceptedAddressReachesTheOpenerTrimmedAsItsOneArgument) {
  // The blank, tab, no-break space and newline at the ends must go, while "$(id);" must arrive as
  // literal text, which it would not if a shell expanded it.
  ASSERT_TRUE(open_url(" \t https://example.com/a?b=c&d=$(id);x\u00a0\n", opener));
  EXPECT_EQ(recorded(5s), "https://example.com/a?b=c&d=$(id);x\n");
}

TEST_F(OpenerTest, ARefusedAddressStartsNothing) {
  for (std::string_view url : {"-https://example.com", "--help", "ftp://example.com", "https://a b", "https://x\"y",
                               "file:///etc/passwd", "", "javascript:alert(1)"}) {
    EXPECT_FALSE(open_url(url, opener)) << url;
    open_url_now(std::string(url), opener);
  }
  // A refusal leaves nothing to wait for, so 200ms gives a wrongly started opener time to leave
  // its record.
  EXPECT_EQ(recorded(200ms), "") << "the opener never ran";
}

TEST_F(OpenerTest, OpenUrlNowWaitsForTheOpener) {
  open_url_now("http://127.0.0.1/x", opener);
  // With no waiting time the record must already exist, which holds only if the call returned
  // after the opener had finished.
  EXPECT_EQ(recorded(0ms), "http://127.0.0.1/x\n");
}

}  // namespace
}  // namespace omnera::ui
