/*
 * Checks how MEXC listing dates are worked out, remembered and stored. Symbols that still lack a
 * date are picked out, a daily-candle reply becomes a DateLookup (listed, old or failed), and
 * cache_entry turns that into what the MexcDates map holds: a time in unix seconds, an empty value
 * for old, or no entry after a failure. The map then goes to a JSON file and back. The file tests
 * work in a TempFolder and create a Capture before the calls whose log records they count.
 */
#include "core/scanner/listing_dates.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/unprivileged.hpp"

namespace tolvane_core::scanner {
namespace {

namespace stdfs = std::filesystem;
using platform::log::Capture;
using platform::log::Level;

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the unique suffix over the six X characters in place, so the pattern has to
    // be a mutable string; path_ then keeps its own copy of the finished name.
    std::string pattern = (stdfs::temp_directory_path() / "tolvane-dates-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // Errors go into ec rather than being thrown out of a destructor. The owner's permissions come
    // back first, because remove_all can't empty a folder its owner may not list or write to.
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, ec);
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Only the first candle carries the time under test. The others open at 1733097600000, one day
// after the 1733011200000 used in the cases, so a date read from the wrong candle would not match.
// With a count of 0 the given time is ignored.
std::vector<KlineOpen> candles(std::size_t count, std::optional<std::int64_t> first_open_ms) {
  std::vector<KlineOpen> out(count, KlineOpen{1733097600000, false});
  if (count > 0) out[0] = KlineOpen{first_open_ms, false};
  return out;
}

// Sixty candles is the dividing line: 59 still give a date, 60 do not. The request asks for at
// most 60, so a full reply can't show whether trading began earlier. An empty reply or an unusable
// first open time is a failure instead. Milliseconds become seconds by dropping the remainder:
// 1733011200999 gives 1733011200.
TEST(MexcListingDates, OutcomeOfACandleReply) {
  const std::pair<std::vector<KlineOpen>, DateLookup> cases[] = {
      {candles(59, 1733011200999), DateLookup::listed(1733011200)},
      {candles(1, 1733011200000), DateLookup::listed(1733011200)},
      {candles(1, -1500), DateLookup::listed(-1)},  // toward zero
      {candles(60, 1733011200000), DateLookup::old()},
      {candles(61, 1733011200000), DateLookup::old()},
      {candles(0, {}), DateLookup::failed()},
      {candles(60, std::nullopt), DateLookup::failed()},  // the open time is checked first
      {{KlineOpen{std::nullopt, true}}, DateLookup::failed()},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(date_from_klines(reply), expected) << reply.size();
  }
  EXPECT_EQ(cache_entry(DateLookup::listed(5)), std::optional<std::optional<std::int64_t>>(5));
  // std::in_place builds an outer optional that holds an empty inner one, meaning "known to be
  // old". Passing std::nullopt would give an empty outer optional, which is the failed case below.
  EXPECT_EQ(cache_entry(DateLookup::old()), std::optional<std::optional<std::int64_t>>(std::in_place));
  // No entry is made after a failure, so the symbol still counts as undated when symbols are next
  // picked.
  EXPECT_EQ(cache_entry(DateLookup::failed()), std::nullopt);
}

TEST(MexcListingDates, SymbolsToDate) {
  auto symbol = [](std::string base, std::optional<std::string> name = "Token",
                   std::optional<std::vector<std::string>> plates = std::nullopt) {
    return MexcSymbol{base + "USDT", "1", base, "USDT", std::move(name), true, std::move(plates)};
  };
  // Each left-out symbol has its own reason: BTC is on Binance spot, OLD and DATED already have an
  // entry (an empty one counts too), ABC3L has a leveraged name, and AAPLX carries the stock
  // plate. CASE stays in, because the plate is matched with its exact capitals.
  const std::vector<MexcSymbol> symbols = {
      symbol("NEW"),  symbol("BTC"), symbol("OLD"), symbol("DATED"), symbol("ABC3L", "ABC 3x Long"),
      symbol("AAPLX", "Apple", std::vector<std::string>{"Tokenized Stocks"}),
      symbol("CASE", "Case", std::vector<std::string>{"tokenized stocks"}), symbol("LAST")};
  const TextSet spot_bases{"BTC"};
  const MexcDates dates{{"OLDUSDT", std::nullopt}, {"DATEDUSDT", 1733011200}};
  EXPECT_EQ(mexc_symbols_to_date(symbols, spot_bases, dates),
            (std::vector<std::string>{"NEWUSDT", "CASEUSDT", "LASTUSDT"}));
}

TEST(MexcListingDates, KlinesAddress) {
  // The limit of 60 belongs with the 60-candle threshold in date_from_klines; changing one without
  // the other would turn full replies into dates or make old tokens impossible to recognise.
  EXPECT_EQ(mexc_klines_url(sources::SourceHosts::at("http://127.0.0.1:9"), "NEWUSDT"),
            "http://127.0.0.1:9/api/v3/klines?symbol=NEWUSDT&interval=1d&limit=60");
}

TEST(MexcListingDates, FileContent) {
  // A value must be null or a whole number that fits a signed 64-bit integer. One bad member
  // rejects the entire text, even when the members before it are good, as with "BUSDT":"1" after a
  // valid AUSDT.
  const std::pair<const char*, std::optional<MexcDates>> cases[] = {
      {R"({"AUSDT":1733011200,"BUSDT":null})", MexcDates{{"AUSDT", 1733011200}, {"BUSDT", std::nullopt}}},
      {"{\n  \"AUSDT\": 1,\n  \"AUSDT\": -2\n}\n", MexcDates{{"AUSDT", -2}}},  // the later member wins
      {"{}", MexcDates{}},
      {R"({"AUSDT":1.5})", std::nullopt},
      {R"({"AUSDT":1,"BUSDT":"1"})", std::nullopt},
      {R"({"AUSDT":18446744073709551615})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({} {})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_mexc_listing_dates(text);
    EXPECT_EQ(r ? std::optional<MexcDates>(*r) : std::nullopt, expected) << text;
  }
  // BUSDT is given first but written second: the output is in key order and has no white space.
  EXPECT_EQ(mexc_listing_dates_json(MexcDates{{"BUSDT", std::nullopt}, {"AUSDT", 1733011200}}),
            R"({"AUSDT":1733011200,"BUSDT":null})");
}

TEST(MexcListingDates, SavedAndLoadedAcrossRuns) {
  TempFolder folder;
  const stdfs::path file = folder.path() / "data" / "nested" / std::string(MEXC_LISTING_DATES_FILE);
  // Created before the first load so that it covers the loads and saves below; the final check
  // then shows that none of them logged anything.
  Capture capture;
  EXPECT_TRUE(load_mexc_listing_dates(file).empty());  // missing: empty, and no word about it

  MexcDates dates{{"AUSDT", 1733011200}, {"BUSDT", std::nullopt}};
  save_mexc_listing_dates(file, dates);  // creates the folders
  EXPECT_EQ(load_mexc_listing_dates(file), dates);

  dates.emplace("CUSDT", -7);
  save_mexc_listing_dates(file, dates);
  EXPECT_EQ(load_mexc_listing_dates(file), dates);
  EXPECT_EQ(platform::fs::read_file(file).value(), R"({"AUSDT":1733011200,"BUSDT":null,"CUSDT":-7})");
  // Replaced in one step: nothing but the file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(file.parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST(MexcListingDates, IndentedFileIsReadAndRewrittenCompact) {
  TempFolder folder;
  const stdfs::path file = folder.path() / "mexc_listing_dates.json";
  ASSERT_TRUE(platform::fs::write_file_atomic(file, "{\n  \"AUSDT\": 5,\n  \"BUSDT\": null\n}\n"));
  MexcDates dates = load_mexc_listing_dates(file);
  EXPECT_EQ(dates, (MexcDates{{"AUSDT", 5}, {"BUSDT", std::nullopt}}));
  save_mexc_listing_dates(file, dates);
  EXPECT_EQ(platform::fs::read_file(file).value(), R"({"AUSDT":5,"BUSDT":null})");
}

TEST(MexcListingDates, UndecodableFileCountsAsEmptyWithOneWarning) {
  TempFolder folder;
  const stdfs::path file = folder.path() / "mexc_listing_dates.json";
  // AUSDT is valid here, yet it is lost along with BUSDT, whose 0.5 is not a whole number.
  ASSERT_TRUE(platform::fs::write_file_atomic(file, R"({"AUSDT":5,"BUSDT":0.5})"));
  Capture capture;
  EXPECT_TRUE(load_mexc_listing_dates(file).empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tolvane_core::scanner");
  EXPECT_TRUE(records[0].message.starts_with("scanner: ignoring MEXC listing dates in " + file.string() + ": "))
      << records[0].message;
}

TEST(MexcListingDates, UnreadableFileCountsAsEmptyWithOneWarning) {
  TempFolder folder;
  const stdfs::path file = folder.path() / "mexc_listing_dates.json";
  ASSERT_TRUE(platform::fs::write_file_atomic(file, R"({"AUSDT":5})"));
  // mkdtemp makes the folder private to its owner. Others need read and search rights on it, or
  // the unprivileged load would be stopped at the folder rather than at the file.
  stdfs::permissions(folder.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  stdfs::permissions(file, stdfs::perms::none);
  // Root ignores permission bits, so the load has to run without privileges for the file to be
  // unreadable. The callable reports by its return value: an empty string is a pass, and any other
  // text shows up in the failed comparison.
  EXPECT_EQ(fakes::as_unprivileged([&]() -> std::string {
              Capture capture;
              if (!load_mexc_listing_dates(file).empty()) return "dates read from an unreadable file";
              const auto records = capture.records();
              if (records.size() != 1) return std::to_string(records.size()) + " log records";
              if (!records[0].message.starts_with("scanner: ignoring MEXC listing dates: could not read")) {
                return records[0].message;
              }
              return records[0].message.ends_with(": Permission denied") ? "" : records[0].message;
            }),
            "");
}

TEST(MexcListingDates, AFolderInPlaceOfTheFileCountsAsEmptyWithOneWarning) {
  TempFolder folder;
  const stdfs::path file = folder.path() / "mexc_listing_dates.json";
  // The path exists, so this isn't the silent missing-file case; it must warn as an unreadable
  // file does.
  stdfs::create_directory(file);
  Capture capture;
  EXPECT_TRUE(load_mexc_listing_dates(file).empty());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].message.starts_with("scanner: ignoring MEXC listing dates: could not read"));
}

TEST(MexcListingDates, SaveIntoAFolderThatCannotBeMadeWarns) {
  TempFolder folder;
  const stdfs::path blocker = folder.path() / "blocker";
  ASSERT_TRUE(platform::fs::write_file_atomic(blocker, "x"));  // a file where the folder should be
  // The parent folders can't be created, since blocker is a regular file. The save must log that
  // once and return normally.
  const stdfs::path file = blocker / "data" / "mexc_listing_dates.json";
  const MexcDates dates{{"AUSDT", 5}};
  Capture capture;
  save_mexc_listing_dates(file, dates);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("scanner: could not save MEXC listing dates: ")) << records[0].message;
  EXPECT_EQ(dates.size(), 1u);
}

}  // namespace
}  // namespace tolvane_core::scanner
