/*
 * Checks the watchlist from its JSON text up to saves that several processes make at once, and the
 * way typed symbols are normalized. Written JSON is compared byte for byte, and each reading case
 * goes through the parser for its error and through the file loader for the list it falls back to.
 * The update tests follow one cycle: the caller passes its own list, the stamp it last saw and a
 * change, and gets back the list and the stamp for its next call. Tests that touch the disk each
 * have their own TempDir.
 */
#include "core/watchlist.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"

namespace market = tolvane_core::market;
namespace stdfs = std::filesystem;
using market::Asset;
using market::JupToken;

namespace {

// Spelled out here so that the missing-file test compares the default list with fixed values and
// not with default_watchlist itself.
const JupToken wrapped_sol{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"};

// Owns a uniquely named folder for one test and deletes it with everything in it when the test's
// scope ends.
class TempDir {
 public:
  TempDir() {
    std::string name = (stdfs::temp_directory_path() / "tolvane-watchlist-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and path_ is set only afterwards.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns. Binary mode keeps line ends and invalid UTF-8 as given.
void write_raw(const stdfs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(WatchlistJson, GoldenBytes) {
  struct Case {
    std::vector<Asset> assets;
    std::string_view expected;
  };
  const Case cases[] = {
      {market::default_watchlist(),
       "[\n"
       "  {\n"
       "    \"symbol\": \"SOL\",\n"
       "    \"jupiter\": {\n"
       "      \"mint\": \"So11111111111111111111111111111111111111112\",\n"
       "      \"decimals\": 9,\n"
       "      \"name\": \"Wrapped SOL\"\n"
       "    }\n"
       "  }\n"
       "]"},
      {{Asset{"BTC", std::nullopt}, Asset{"ETH", std::nullopt}},
       "[\n"
       "  {\n"
       "    \"symbol\": \"BTC\",\n"
       "    \"jupiter\": null\n"
       "  },\n"
       "  {\n"
       "    \"symbol\": \"ETH\",\n"
       "    \"jupiter\": null\n"
       "  }\n"
       "]"},
      {{}, "[]"},
      {{Asset{"PEPE", JupToken{"M1nt", 255, "P\u00e9p\u00e9 \U0001F438 \u2192"}}},
       "[\n"
       "  {\n"
       "    \"symbol\": \"PEPE\",\n"
       "    \"jupiter\": {\n"
       "      \"mint\": \"M1nt\",\n"
       "      \"decimals\": 255,\n"
       "      \"name\": \"P\u00e9p\u00e9 \U0001F438 \u2192\"\n"
       "    }\n"
       "  }\n"
       "]"},
      {{Asset{"Q", JupToken{"m", 0, "say \"hi\" \\ /\n\t\x01\x7f"}}},
       "[\n"
       "  {\n"
       "    \"symbol\": \"Q\",\n"
       "    \"jupiter\": {\n"
       "      \"mint\": \"m\",\n"
       "      \"decimals\": 0,\n"
       "      \"name\": \"say \\\"hi\\\" \\\\ /\\n\\t\\u0001\x7f\"\n"
       "    }\n"
       "  }\n"
       "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(market::watchlist_json(c.assets), c.expected);
}

TEST(Watchlist, StrictReadingFallsBackToTheDefaultListAsAWhole) {
  const std::vector<Asset> sol = market::default_watchlist();
  struct Case {
    std::string_view text;
    std::vector<Asset> loaded;
    std::string_view error;  // of parse_watchlist, "" when it reads
  };
  // Unknown keys are skipped, and key names are case-sensitive, so "Symbol" does not count as a
  // duplicate of "symbol". The same symbol in two entries is kept twice. One bad entry rejects the
  // whole text: in the row with A, B and C only C lacks a name, yet A and B are dropped too. Error
  // paths run from the outside in, with entry numbers from 0, so that row reports [2], then
  // "jupiter", then the missing key.
  const Case cases[] = {
      {"[]", {}, ""},
      {" \n[ ]\r\n\t", {}, ""},
      {R"([{"symbol":"BTC"},{"symbol":"ETH","jupiter":null}])", {{"BTC", {}}, {"ETH", {}}}, ""},
      {R"([{"note":[1,{"x":null}],"symbol":"eth","jupiter":{"logo":"l","mint":"M","decimals":0,"name":"N"}}])",
       {{"eth", JupToken{"M", 0, "N"}}},
       ""},
      {R"([{"symbol":"A"},{"symbol":"A"}])", {{"A", {}}, {"A", {}}}, ""},
      {R"([{"symbol":"A","Symbol":1}])", {{"A", {}}}, ""},
      {R"([{"symbol":"A"},{"symbol":"B"},{"symbol":"C","jupiter":{"mint":"M","decimals":1}}])", sol,
       "[2]: \"jupiter\": missing key \"name\""},
      {R"([{"symbol":"A","symbol":"B"}])", sol, "[0]: duplicate key \"symbol\""},
      {R"([{"symbol":"A","jupiter":null,"jupiter":null}])", sol, "[0]: duplicate key \"jupiter\""},
      {R"([{"symbol":"A","jupiter":{"mint":"M","decimals":1,"name":"N","mint":"M"}}])", sol,
       "[0]: \"jupiter\": duplicate key \"mint\""},
      {R"([{"symbol":"A","jupiter":{"mint":"M","decimals":256,"name":"N"}}])", sol,
       "[0]: \"jupiter\": \"decimals\": expected an integer from 0 to 255, found 256"},
      {R"([{"symbol":"A","jupiter":{"mint":"M","decimals":-1,"name":"N"}}])", sol,
       "[0]: \"jupiter\": \"decimals\": expected an integer from 0 to 255, found -1"},
      {R"([{"symbol":"A","jupiter":{"mint":"M","decimals":9.0,"name":"N"}}])", sol,
       "[0]: \"jupiter\": \"decimals\": expected an integer from 0 to 255, found a number with a fraction or "
       "exponent"},
      {R"([{"symbol":"A","jupiter":{"mint":"M","decimals":"9","name":"N"}}])", sol,
       "[0]: \"jupiter\": \"decimals\": expected an integer from 0 to 255, found a string"},
      {R"([{"symbol":"A","jupiter":"So111"}])", sol, "[0]: \"jupiter\": expected an object, found a string"},
      {R"([{"symbol":5}])", sol, "[0]: \"symbol\": expected a string, found an integer"},
      {R"([{"jupiter":null}])", sol, "[0]: missing key \"symbol\""},
      {R"(["BTC"])", sol, "[0]: expected an object, found a string"},
      {R"({"symbol":"BTC"})", sol, "expected an array, found an object"},
      {"[] x", sol, "invalid JSON: the structure is broken or text follows the value"},
      {"[][]", sol, "invalid JSON: the structure is broken or text follows the value"},
      {"[{\"symbol\":\"\xff\"}]", sol, "invalid JSON: the text is not valid UTF-8"},
      {"", sol, "invalid JSON: no value in the text"},
  };
  TempDir dir;
  const stdfs::path file = dir.path() / "watchlist.json";
  for (const Case& c : cases) {
    auto parsed = market::parse_watchlist(c.text);
    // A successful parse is turned into an empty string, so one comparison covers both outcomes
    // and an unexpected error shows its message.
    EXPECT_EQ(parsed ? std::string() : parsed.error().message, c.error) << c.text;
    write_raw(file, c.text);
    // An empty array is a valid list and loads as empty; only text that fails to parse brings back
    // the default list.
    EXPECT_EQ(market::load_watchlist(file), c.loaded) << c.text;
  }
}

TEST(Watchlist, MissingFileGivesTheDefaultListAndStaysMissing) {
  TempDir dir;
  const stdfs::path file = dir.path() / "watchlist.json";
  EXPECT_EQ(market::load_watchlist(file), (std::vector<Asset>{{"SOL", wrapped_sol}}));
  // Loading must not write the default list to disk, so a user who never saved still has no file.
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(market::watchlist_modified(file), std::nullopt);
  EXPECT_EQ(market::load_watchlist(dir.path()), market::default_watchlist());  // a folder is unreadable
}

TEST(Watchlist, SaveCreatesTheFolderAndRoundTrips) {
  TempDir dir;
  const stdfs::path file = dir.path() / "share" / "Pellinor" / "watchlist.json";
  // Order, letter case and the repeated BTC must all survive, since neither saving nor loading
  // tidies the list. The bonk name carries a quote, a newline and a backslash to test the escapes
  // in both directions.
  const std::vector<Asset> assets = {
      {"BTC", std::nullopt},
      {"bonk", JupToken{"DezX", 5, "Bonk \"\u72d7\"\n\\"}},
      {"SOL", wrapped_sol},
      {"BTC", std::nullopt},
  };
  ASSERT_TRUE(market::save_watchlist(file, assets));
  EXPECT_EQ(market::load_watchlist(file), assets);
  EXPECT_TRUE(market::watchlist_modified(file).has_value());
  ASSERT_TRUE(market::save_watchlist(file, {}));
  EXPECT_EQ(market::load_watchlist(file), std::vector<Asset>{});
  // The default-constructed iterator marks the end, so this collects the whole folder. Finding
  // just the one file shows that two saves left no temporary file behind.
  EXPECT_EQ(std::vector<stdfs::path>(stdfs::directory_iterator(file.parent_path()), {}),
            std::vector<stdfs::path>{file});
}

TEST(Watchlist, SaveFailureNamesTheFolder) {
  TempDir dir;
  write_raw(dir.path() / "blocker", "");
  const stdfs::path file = dir.path() / "blocker" / "watchlist.json";
  auto r = market::save_watchlist(file, market::default_watchlist());
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's reason after it open.
  EXPECT_EQ(r.error().message.rfind("could not create the folder " + (dir.path() / "blocker").string(), 0), 0u)
      << r.error().message;
}

std::vector<std::string> symbols_in(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const Asset& asset : assets) out.push_back(asset.symbol);
  return out;
}

std::vector<Asset> plain(std::initializer_list<const char*> symbols) {
  std::vector<Asset> out;
  for (const char* symbol : symbols) out.push_back(Asset{symbol, std::nullopt});
  return out;
}

// A save applies its change to what the file holds when another process
// saved since this one last saw it, and to this process's list otherwise.
TEST(WatchlistUpdate, AppliesTheChangeToWhatTheFileHolds) {
  TempDir dir;
  const stdfs::path file = dir.path() / "Pellinor" / "watchlist.json";
  stdfs::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::optional<std::vector<Asset>> on_disk;  // none: no file
    bool seen_current;                          // this process saw that very file
    std::vector<Asset> followed;
    market::WatchlistChange change;
    std::vector<std::string> saved;
  };
  // In the first row the file holds SOL and ETH but no stamp is passed, so this process's own
  // SOL-only list is set aside and BTC goes after ETH. In the "unchanged" row the stamp matches,
  // so the file's ETH, SOL order is ignored and BTC is added to SOL, ETH, DOT. Adding a symbol the
  // list already has changes nothing, and a remove takes out every occurrence, as with the two SOL
  // entries.
  const Case cases[] = {
      {"another process added ETH", plain({"SOL", "ETH"}), false, plain({"SOL"}), market::add_to_watchlist({"BTC", {}}),
       {"SOL", "ETH", "BTC"}},
      {"another process removed SOL", plain({"ETH"}), false, plain({"SOL", "ETH"}),
       market::add_to_watchlist({"BTC", {}}), {"ETH", "BTC"}},
      {"it added the same symbol", plain({"SOL", "BTC"}), false, plain({"SOL"}), market::add_to_watchlist({"BTC", {}}),
       {"SOL", "BTC"}},
      {"a remove stays a remove", plain({"SOL", "ETH", "SOL", "ADA"}), false, plain({"SOL"}),
       market::remove_from_watchlist("SOL"), {"ETH", "ADA"}},
      {"a remove of what the other process dropped", plain({"ETH"}), false, plain({"SOL", "ETH"}),
       market::remove_from_watchlist("SOL"), {"ETH"}},
      {"unchanged: this process's list, in its order", plain({"ETH", "SOL"}), true, plain({"SOL", "ETH", "DOT"}),
       market::add_to_watchlist({"BTC", {}}), {"SOL", "ETH", "DOT", "BTC"}},
      {"no file", std::nullopt, false, plain({"SOL"}), market::remove_from_watchlist("ETH"), {"SOL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case saved, which the "no file" case depends on. Removing a file
    // that is not there is no error.
    stdfs::remove(file);
    if (c.on_disk) {
      ASSERT_TRUE(market::save_watchlist(file, *c.on_disk));
    }
    // Has to be read after the save above, or it would describe an older file. Passing no stamp
    // stands for a process that has not seen the present contents.
    const auto seen = c.seen_current ? market::watchlist_stamp(file) : std::nullopt;
    auto update = market::update_watchlist(file, c.followed, seen, c.change);
    ASSERT_TRUE(update) << update.error().full();
    // The returned list, the file and the returned stamp must agree, because a caller uses the
    // list and the stamp as its starting point for the next update.
    EXPECT_EQ(symbols_in(update->records), c.saved);
    EXPECT_EQ(symbols_in(market::load_watchlist(file)), c.saved);
    EXPECT_EQ(update->stamp, market::watchlist_stamp(file));
    EXPECT_FALSE(update->kept_unreadable);
  }
}

TEST(WatchlistUpdate, KeepsAnUnreadableFileAsideEvenWhenItWasSeen) {
  TempDir dir;
  const stdfs::path file = dir.path() / "watchlist.json";
  // The comma before the closing bracket makes this invalid JSON, although a person could still
  // recover ETH from it. That is why the bytes are expected to be kept.
  const std::string broken = R"([{"symbol": "ETH"},])";
  write_raw(file, broken);
  // A matching stamp normally means that this process's list simply replaces the file. Here the
  // contents must still be checked, or the broken text would be overwritten and lost.
  auto update = market::update_watchlist(file, plain({"SOL"}), market::watchlist_stamp(file),
                                         market::add_to_watchlist({"BTC", {}}));
  ASSERT_TRUE(update) << update.error().full();
  EXPECT_EQ(update->kept_unreadable, stdfs::path(file.string() + ".unreadable"));
  EXPECT_EQ(platform::fs::read_file(file.string() + ".unreadable").value_or("?"), broken);
  // The new list is built from this process's own SOL plus BTC; nothing is salvaged from the
  // broken text, so ETH is absent.
  EXPECT_EQ(symbols_in(market::load_watchlist(file)), (std::vector<std::string>{"SOL", "BTC"}));
}

TEST(WatchlistUpdate, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  // The file's place taken by a folder.
  const stdfs::path taken = dir.path() / "watchlist.json";
  // The inner folder makes the one in the file's place non-empty, and finding it afterwards shows
  // that the failed update did not clear the way by deleting.
  stdfs::create_directories(taken / "inside");
  auto update = market::update_watchlist(taken, plain({"SOL"}), std::nullopt, market::add_to_watchlist({"BTC", {}}));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "could not replace " + taken.string() + ": Is a directory");
  EXPECT_TRUE(stdfs::is_directory(taken / "inside"));

  // The folder's place taken by a file.
  write_raw(dir.path() / "blocker", "");
  update = market::update_watchlist(dir.path() / "blocker" / "watchlist.json", plain({"SOL"}), std::nullopt,
                                    market::add_to_watchlist({"BTC", {}}));
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message.starts_with("could not create the folder ")) << update.error().message;
}

// Processes that add at the same instant each keep their symbols: every
// save is a read-modify-write under the lock beside the file.
TEST(WatchlistUpdate, ConcurrentAddsOfSeveralProcessesAreAllKept) {
  TempDir dir;
  const stdfs::path file = dir.path() / "watchlist.json";
  ASSERT_TRUE(market::save_watchlist(file, plain({"SOL"})));
  // The stamp of the list every process starts from, taken before any of
  // them runs: a process that started late and took it then would claim to
  // have seen another's adds that its own list lacks.
  const std::optional<platform::fs::FileStamp> start_stamp = market::watchlist_stamp(file);
  constexpr int PROCESSES = 4;
  constexpr int ADDS = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    // Each child gets its own copy of the list and of the stamp, so from here on the processes
    // share only the files on disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each process saves its own list and what it saw last, as the market
      // actor does, and never reloads in between.
      std::vector<Asset> followed = plain({"SOL"});
      std::optional<platform::fs::FileStamp> seen = start_stamp;
      for (int i = 0; i < ADDS; ++i) {
        // The process and step numbers make each name unique, for example P2N7, so an overwritten
        // add shows up as a missing entry and cannot be hidden by an equal one.
        Asset asset{fmt::format("P{}N{}", p, i), std::nullopt};
        followed.push_back(asset);
        // The list passed in already has the new asset. When the stamp still matches, that list is
        // used and the add must not repeat it; when another process has saved, the add is what
        // brings the asset into the file's list.
        auto update = market::update_watchlist(file, followed, seen, market::add_to_watchlist(asset));
        // _exit skips destructors, so a child does not delete the folder the others are using, and
        // it keeps the child from running on into the remaining tests. The exit code is how a
        // failure reaches the parent, which cannot see the child's test results.
        if (!update) ::_exit(1);
        // Taking over both results together matters: a new stamp with the old list would claim to
        // have seen other processes' adds that the list lacks, and the next save would drop them.
        followed = update->records;
        seen = update->stamp;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    // All children must have ended before the file is read below, or adds still under way would be
    // missing from the count.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto saved = symbols_in(market::load_watchlist(file));
  const std::set<std::string> distinct(saved.begin(), saved.end());
  // Four processes with 25 adds each, plus the SOL at the start, make 101 entries. The count alone
  // could hide a lost add behind a repeated one, so the number of distinct symbols must be the
  // same.
  EXPECT_EQ(saved.size(), 1u + PROCESSES * ADDS);
  EXPECT_EQ(distinct.size(), saved.size());
  // New symbols go to the end, so the entry that was there before the processes started stays
  // first whatever order they ran in.
  EXPECT_EQ(saved.front(), "SOL");
}

TEST(NormalizeSymbol, Table) {
  const std::string not_ticker = " is not a ticker symbol";
  struct Case {
    std::string_view typed;
    std::string symbol;   // the symbol, or
    std::string message;  // the message
  };
  // Surrounding whitespace, including Unicode spaces, goes first, then the leading dollar signs,
  // and the rest is upper-cased before it is judged. So "$USDT" is recognized as the quote
  // currency, and the sharp s turns into SS and passes. Fifteen characters are accepted and
  // sixteen are not. The refusal quotes the trimmed text as typed, with its dollar signs and lower
  // case: "$$x-y" stays whole.
  const Case cases[] = {
      {" $btc ", "BTC", ""},
      {"1000pepe", "1000PEPE", ""},
      {"\u00a0\u3000eth\u2003\n", "ETH", ""},
      {"$$sol", "SOL", ""},
      {"stra\u00dfe", "STRASSE", ""},  // upper-cases into ASCII letters
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO", ""},
      {"", "", "Enter a symbol, e.g. BTC"},
      {"   ", "", "Enter a symbol, e.g. BTC"},
      {"$", "", "Enter a symbol, e.g. BTC"},
      {" $$ ", "", "Enter a symbol, e.g. BTC"},
      {"usdt", "", "USDT is the quote currency; every asset is priced in it"},
      {"$USDT", "", "USDT is the quote currency; every asset is priced in it"},
      {" btc-usd ", "", "\"btc-usd\"" + not_ticker},
      {"$$x-y", "", "\"$$x-y\"" + not_ticker},
      {"ABCDEFGHIJKLMNOP", "", "\"ABCDEFGHIJKLMNOP\"" + not_ticker},
      {"b tc", "", "\"b tc\"" + not_ticker},
      {"\u00e9th", "", "\"\u00e9th\"" + not_ticker},
      {"$\u0394", "", "\"$\u0394\"" + not_ticker},
  };
  for (const Case& c : cases) {
    const auto r = market::normalize_symbol(c.typed);
    // An empty message marks a row that must succeed. The other rows must fail with exactly this
    // message, so a wrong reason for a refusal is caught as well.
    if (c.message.empty()) {
      EXPECT_EQ(r, c.symbol) << c.typed;
    } else {
      EXPECT_EQ(r, std::unexpected(c.message)) << c.typed;
    }
  }
}

}  // namespace
