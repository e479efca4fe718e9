/*
 * Pins how trade.toml becomes a trade configuration and which warnings come with it. Every test
 * writes the file into its own temporary folder, loads it through the fixture and compares the
 * configuration, the warnings or both with what is expected. Three outcomes are kept apart: values
 * out of range are lowered or disable trading, a file that does not parse is dropped as a whole,
 * and one that cannot be read says so. The API key from the environment and the location of the
 * key file are covered as well.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/trade/config.hpp"

namespace config = tolvane_core::trade::config;
namespace stdfs = std::filesystem;

namespace {

// Home, data folder and old folder all lie under one temporary root, so the machine's real
// settings play no part.
class TradeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (stdfs::temp_directory_path() / "tolvane-trade-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    data_ = root_ / "data";
    stdfs::create_directories(data_);
    sources_.path = data_ / "trade.toml";
    sources_.home = root_ / "home";
    sources_.old_dir = root_ / "home" / ".config" / "quarnel";
    sources_.data_dir = data_;
    defaults_ = config::TradeConfig::defaults();
    // The key path is set to the data folder of this run, so whole configurations can be compared
    // with ==.
    defaults_.keypair_path = data_ / "hot-wallet.json";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before load runs. The mode is set on every call, since rewriting an existing file would
  // otherwise keep the mode of the previous one.
  void write(std::string_view text, stdfs::perms perms = stdfs::perms::owner_read | stdfs::perms::owner_write) {
    std::ofstream(sources_.path, std::ios::binary) << text;
    stdfs::permissions(sources_.path, perms);
  }
  config::LoadedTradeConfig load() { return config::load_trade_config(sources_, defaults_); }

  stdfs::path root_, data_;
  config::TradeConfigSources sources_;
  config::TradeConfig defaults_;
};

TEST_F(TradeConfigTest, MissingFileGivesDefaultsSilentlyAndTheEnvironmentKey) {
  auto loaded = load();
  EXPECT_EQ(loaded.config, defaults_);
  EXPECT_TRUE(loaded.warnings.empty());
  EXPECT_EQ(loaded.config.rpc_url, "https://api.mainnet-beta.solana.com");

  sources_.env_api_key = "from-env";
  loaded = load();
  EXPECT_EQ(loaded.config.jupiter_api_key, "from-env");
  EXPECT_TRUE(loaded.warnings.empty());
}

TEST_F(TradeConfigTest, ValuesLimitsAndWarnings) {
  struct Case {
    std::string toml;
    double trade, daily;
    std::uint16_t slippage;
    std::vector<std::string> warnings;
  };
  // A value at the limit passes without a warning and one above it is lowered to the limit: 300
  // stays, 301 becomes 300. Infinity counts as above the limit, while a negative number or nan
  // sets both SOL limits to 0. The last row shows the order: 12 is first lowered to 10 with its
  // own warning, then the negative daily limit zeroes both.
  const Case cases[] = {
      {"max_trade_sol = 2\nmax_daily_sol = 7.5\n", 2.0, 7.5, 50, {}},
      {"max_trade_sol = 25\n", 10.0, 5.0, 50, {"max_trade_sol = 25 is above the hard limit; using 10"}},
      {"max_trade_sol = inf\n", 10.0, 5.0, 50, {"max_trade_sol = inf is above the hard limit; using 10"}},
      {"max_daily_sol = 50.5\n", 1.0, 50.0, 50, {"max_daily_sol = 50.5 is above the hard limit; using 50"}},
      {"max_slippage_bps = 300\n", 1.0, 5.0, 300, {}},
      {"max_slippage_bps = 301\n", 1.0, 5.0, 300, {"max_slippage_bps = 301 is above the hard limit; using 300"}},
      {"max_daily_sol = -1\n", 0.0, 0.0, 50, {"negative or invalid SOL limits; trading disabled"}},
      {"max_trade_sol = nan\n", 0.0, 0.0, 50, {"negative or invalid SOL limits; trading disabled"}},
      {"max_trade_sol = 12\nmax_daily_sol = -3\n", 0.0, 0.0, 50,
       {"max_trade_sol = 12 is above the hard limit; using 10", "negative or invalid SOL limits; trading disabled"}},
  };
  for (const auto& c : cases) {
    write(c.toml);
    auto loaded = load();
    EXPECT_EQ(loaded.config.max_trade_sol, c.trade) << c.toml;
    EXPECT_EQ(loaded.config.max_daily_sol, c.daily) << c.toml;
    EXPECT_EQ(loaded.config.max_slippage_bps, c.slippage) << c.toml;
    EXPECT_EQ(loaded.warnings, c.warnings) << c.toml;
  }
}

TEST_F(TradeConfigTest, InvalidFilesFallBackWholeWithOneWarning) {
  // Valid lines do not survive beside a bad one: max_trade_sol = 2 is lost along with the unknown
  // key. A slippage of 70000 does not fit 16 bits and so spoils the file, whereas 301 in the test
  // above is merely lowered.
  const std::string cases[] = {
      "max_trade_sol = 2\nsurprise = 1\n",
      "[desk]\nmax_trade_sol = 2\n",
      "max_slippage_bps = 50.5\n",
      "max_slippage_bps = 70000\n",
      "max_trade_sol = 2\nmax_trade_sol = 3\n",
      "max_trade_sol = \n",
      "rpc_url = 5\n",
      "max_priority_fee_lamports = -1\n",
  };
  // The environment key is applied after the fallback too, so a broken file does not lose it.
  sources_.env_api_key = "still-applies";
  for (const auto& toml : cases) {
    write(toml);
    auto loaded = load();
    auto expected = defaults_;
    expected.jupiter_api_key = "still-applies";
    EXPECT_EQ(loaded.config, expected) << toml;
    ASSERT_EQ(loaded.warnings.size(), 1u) << toml;
    EXPECT_TRUE(loaded.warnings[0].starts_with(sources_.path.string() + " is invalid, using defaults: "))
        << loaded.warnings[0];
  }
  write("max_trade_sol = 2\nsurprise = 1\n");
  EXPECT_NE(load().warnings[0].find("unknown field `surprise`"), std::string::npos);
}

TEST_F(TradeConfigTest, AnApiKeyOfTheWrongTypeIsNotEchoed) {
  // A number in place of the key could still be the secret itself, so the warning names the type
  // and the field but not the value.
  write("jupiter_api_key = 918273645\n");
  auto loaded = load();
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_EQ(loaded.warnings[0], sources_.path.string() +
                                    " is invalid, using defaults: invalid type: integer, expected a string for key "
                                    "`jupiter_api_key`");
  // For other fields the offending value is quoted, which shows that the API key is treated
  // specially.
  write("max_slippage_bps = \"x\"\n");
  EXPECT_NE(load().warnings[0].find("invalid type: string \"x\""), std::string::npos);
}

TEST_F(TradeConfigTest, AFileThatExistsButCannotBeReadSaysSo) {
  // A directory in the file's place cannot be read as text, whoever runs the
  // test (root reads any mode bits).
  stdfs::create_directory(sources_.path);
  auto loaded = load();
  EXPECT_EQ(loaded.config, defaults_);
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_TRUE(loaded.warnings[0].starts_with(sources_.path.string() + " could not be read, using defaults: "))
      << loaded.warnings[0];
  // The directory has to go before write can create a file of the same name.
  stdfs::remove(sources_.path);

  // The byte 0xff cannot occur in UTF-8, and such a file is reported as unreadable, not as
  // invalid.
  write("rpc_url = \"\xff\"\n");
  loaded = load();
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_NE(loaded.warnings[0].find("could not be read"), std::string::npos);
}

TEST_F(TradeConfigTest, KeypairPathHomeAndOldFolder) {
  write("keypair_path = \"~\"\n");
  EXPECT_EQ(load().config.keypair_path, *sources_.home);
  write("keypair_path = \"~/keys/w.json\"\n");
  EXPECT_EQ(load().config.keypair_path, *sources_.home / "keys" / "w.json");
  // Only a lone ~ or a leading ~/ stands for the home folder; ~x is kept as an ordinary name.
  write("keypair_path = \"~x/w.json\"\n");
  EXPECT_EQ(load().config.keypair_path, stdfs::path("~x/w.json"));

  // Under the old folder with nothing there: moved into the data folder.
  write("keypair_path = \"~/.config/quarnel/hot-wallet.json\"\n");
  auto loaded = load();
  EXPECT_EQ(loaded.config.keypair_path, data_ / "hot-wallet.json");
  EXPECT_EQ(loaded.warnings, std::vector<std::string>{"keypair_path points into the old ~/.config/quarnel folder; using " +
                                                      (data_ / "hot-wallet.json").string() + " (update trade.toml)"});
  // The key file still exists there: kept where it is.
  stdfs::create_directories(*sources_.old_dir);
  // The content is no usable key. That the file exists is enough to keep the path.
  std::ofstream(*sources_.old_dir / "hot-wallet.json") << "[]";
  loaded = load();
  EXPECT_EQ(loaded.config.keypair_path, *sources_.old_dir / "hot-wallet.json");
  EXPECT_TRUE(loaded.warnings.empty());
}

TEST_F(TradeConfigTest, AnApiKeyInAFileOthersCanReadIsWarnedAbout) {
  using stdfs::perms;
  // Mode 604: the owner reads and writes, everyone else can read.
  write("jupiter_api_key = \"secret\"\n", perms::owner_read | perms::owner_write | perms::others_read);
  auto loaded = load();
  EXPECT_EQ(loaded.config.jupiter_api_key, "secret");
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_EQ(loaded.warnings[0], sources_.path.string() +
                                    " holds your Jupiter API key and other users can read it (Everyone can read it); "
                                    "run: chmod 600 '" +
                                    sources_.path.string() + "'");

  // The key from the environment alone does not make the file a secret.
  write("max_trade_sol = 1\n", perms::owner_read | perms::owner_write | perms::others_read);
  sources_.env_api_key = "env";
  EXPECT_TRUE(load().warnings.empty());

  // The default mode 600 replaces the earlier one, so the same key no longer draws a warning.
  write("jupiter_api_key = \"secret\"\n");
  EXPECT_TRUE(load().warnings.empty());
}

}  // namespace
