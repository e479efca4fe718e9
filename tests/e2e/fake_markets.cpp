// The outside world of one end-to-end run, on 127.0.0.1: the five exchanges'
// WebSocket streams quoting SOL, and one HTTP server standing in for the
// aggregator (token search, quotes), Gate's listing lookups and the
// scanner's ten REST sources.
//
// It also plays a Solana JSON-RPC node (POST /rpc) holding 2.5 SOL and 500
// USDT for any wallet, on which every transaction would succeed, so that a dry
// run of the trade panel goes through; sending a transaction is refused.
//
// It prints one JSON line, {"env": {variable: url}, "quotes": {venue: [bid,
// ask]}, "follow_delay_ms": n, "rpc_url": url}, and then quotes SOL every
// 50 ms until its standard input ends. Options:
//   --symbols SOL,BTC,ETH   quote these assets (each at its own price level)
//                           on every exchange, every 50 ms each
//   --shell                 print "export VARIABLE='url'" lines and a line
//                           "# ready" instead of the JSON line, for a shell
//                           to eval before starting the window (with the node's
//                           address in FAKE_SOLANA_RPC_URL, for trade.toml)
// A line "move" on standard input starts price moves:
// every 700 ms Binance steps 20 bps up or down and the other exchanges follow
// the same step `follow_delay_ms` later, so that Binance leads them all.
// A line "step" makes one such move at once and holds the prices there until
// a "move" goes on from it (with a move at once).
// A line "walk" makes every quote wander instead: on each 50 ms tick all
// venues' prices take one common random step of a few bps (fixed seed);
// "hold" stops the walk where it is. A line "quote" prints SOL's Binance bid
// and ask as the window writes them ("149.990 150.010").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/ws_exchange.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

constexpr auto TICK = 50ms;
constexpr auto MOVE_EVERY = 700ms;
constexpr auto FOLLOW_DELAY = 150ms;
constexpr double STEP = 1.002;  // 20 bps, far above the 3 bps a move needs

struct Quote {
  double bid;
  double ask;
};

// SOL on each venue at the lower level: MEXC cheap and OKX rich, so that the
// best route buys on MEXC and sells on OKX.
const std::map<std::string, Quote> BASE_QUOTES = {
    {"Binance", {149.99, 150.01}}, {"Bybit", {149.98, 150.02}}, {"MEXC", {149.70, 149.72}},
    {"Gate", {149.97, 150.03}},    {"OKX", {150.30, 150.32}},   {"Jupiter", {149.95, 150.05}},
};

// Other assets quote at SOL's levels times their own factor.
double price_factor(const std::string& symbol) {
  static const std::map<std::string, double> factors = {
      {"SOL", 1.0}, {"BTC", 640.0}, {"ETH", 22.0}, {"WIF", 0.012}, {"JUP", 0.006}, {"BONK", 0.0000002}};
  const auto found = factors.find(symbol);
  return found == factors.end() ? 1.0 : found->second;
}

Quote scaled(Quote q, const std::string& symbol) {
  const double f = price_factor(symbol);
  return {q.bid * f, q.ask * f};
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
std::int64_t now_s() { return now_ms() / 1000; }

std::string price(double v) { return fmt::format("{:.6f}", v); }

// ---- exchange frames ---------------------------------------------------------

std::string binance_frame(const std::string& symbol, Quote q) {
  return Json{{"u", now_ms()}, {"s", symbol + "USDT"}, {"b", price(q.bid)}, {"B", "10"}, {"a", price(q.ask)}, {"A", "10"}}
      .dump();
}

std::string bybit_frame(const std::string& symbol, Quote q) {
  const auto ts = now_ms();
  return Json{{"topic", "orderbook.1." + symbol + "USDT"},
              {"type", "snapshot"},
              {"ts", ts},
              {"data",
               {{"s", symbol + "USDT"},
                {"b", Json::array({Json::array({price(q.bid), "10"})})},
                {"a", Json::array({Json::array({price(q.ask), "10"})})},
                {"u", ts},
                {"seq", ts}}}}
      .dump();
}

std::string gate_frame(const std::string& symbol, Quote q) {
  const auto ms = now_ms();
  return Json{{"time", ms / 1000},
              {"time_ms", ms},
              {"channel", "spot.book_ticker"},
              {"event", "update"},
              {"result",
               {{"t", ms}, {"u", ms}, {"s", symbol + "_USDT"}, {"b", price(q.bid)}, {"B", "10"}, {"a", price(q.ask)}, {"A", "10"}}}}
      .dump();
}

std::string okx_frame(const std::string& symbol, Quote q) {
  return Json{{"arg", {{"channel", "bbo-tbt"}, {"instId", symbol + "-USDT"}}},
              {"data",
               {{{"asks", {{price(q.ask), "10", "0", "1"}}},
                 {"bids", {{price(q.bid), "10", "0", "1"}}},
                 {"ts", std::to_string(now_ms())},
                 {"seqId", now_ms()}}}}}
      .dump();
}

// MEXC pushes protobuf: PushDataV3ApiWrapper with the channel (1), the symbol
// (3), the send time (6) and the book ticker (315: bid 1, ask 3, sizes 2, 4).
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void bytes_field(std::string& out, std::uint32_t field, const std::string& bytes) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}
std::string mexc_frame(const std::string& symbol, Quote q) {
  std::string ticker;
  bytes_field(ticker, 1, price(q.bid));
  bytes_field(ticker, 2, "10");
  bytes_field(ticker, 3, price(q.ask));
  bytes_field(ticker, 4, "10");
  std::string out;
  bytes_field(out, 1, "spot@public.aggre.bookTicker.v3.api.pb@100ms@" + symbol + "USDT");
  bytes_field(out, 3, symbol + "USDT");
  varint(out, (6u << 3) | 0);
  varint(out, static_cast<std::uint64_t>(now_ms()));
  bytes_field(out, 315, ticker);
  return out;
}

// ---- prices over time ---------------------------------------------------------

class Prices {
 public:
  void start_moving() { begin_moves(false); }
  void step_once() { begin_moves(true); }

  void walk(bool on) {
    std::lock_guard lock(mutex_);
    walking_ = on;
  }

  // One tick of the walk, when it runs.
  void step() {
    std::lock_guard lock(mutex_);
    if (walking_) walk_ *= 1.0 + walk_bps_(random_) / 10'000.0;
  }

  // The venue's quote now: the base quote at the lower or the upper level,
  // times where the walk has got to.
  Quote quote(const std::string& venue) const {
    const Quote base = BASE_QUOTES.at(venue);
    const bool up = level(venue == "Binance" || venue == "Jupiter" ? 0ms : FOLLOW_DELAY);
    double factor = up ? STEP : 1.0;
    {
      std::lock_guard lock(mutex_);
      factor *= walk_;
    }
    return {base.bid * factor, base.ask * factor};
  }

 private:
  // The next move comes now; a single one holds there, otherwise one follows
  // every MOVE_EVERY. A "move" while moving keeps the moves' rhythm.
  void begin_moves(bool once) {
    std::lock_guard lock(mutex_);
    if (!once && anchor_ && !last_move_) return;
    const auto now = std::chrono::steady_clock::now();
    const long next = move_index(now, 0ms) + 1;
    anchor_ = now;
    anchor_index_ = next;
    last_move_ = once ? std::optional<long>(next) : std::nullopt;
  }

  // How many moves a venue `delay` behind Binance has made by `now`, less
  // one: -1 before the first.
  long move_index(std::chrono::steady_clock::time_point now, std::chrono::milliseconds delay) const {
    if (!anchor_) return -1;
    const auto since = now - *anchor_ - delay;
    long index = since < 0ms ? anchor_index_ - 1 : anchor_index_ + static_cast<long>(since / MOVE_EVERY);
    if (last_move_) index = std::min(index, *last_move_);
    return index;
  }

  bool level(std::chrono::milliseconds delay) const {
    std::lock_guard lock(mutex_);
    // Steps up at the first move, down at the second, and so on.
    const long index = move_index(std::chrono::steady_clock::now(), delay);
    return index >= 0 && index % 2 == 0;
  }

  mutable std::mutex mutex_;
  // When the move numbered anchor_index_ came (from 0); none before the first.
  std::optional<std::chrono::steady_clock::time_point> anchor_;
  long anchor_index_ = 0;
  std::optional<long> last_move_;  // the moves hold after this one
  bool walking_ = false;
  double walk_ = 1.0;
  std::mt19937 random_{22};
  std::normal_distribution<double> walk_bps_{0.0, 3.0};
};

// ---- REST ----------------------------------------------------------------------

fakes::Reply json_reply(const Json& body) { return fakes::Reply::json(body.dump()); }

constexpr std::string_view USDT_MINT = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";

// The aggregator's quote at the Jupiter quote of the moment, ask on the way
// in and bid on the way out: the price poller's 100 USDT in and the tokens
// back out, and a trade's exact SOL amount (ExactIn to sell, ExactOut to buy)
// with the slippage it asked for.
fakes::Reply jupiter_quote(const Prices& prices, const fakes::RecordedRequest& r) {
  const Quote q = prices.quote("Jupiter");
  const std::uint64_t amount = std::stoull(r.param("amount").value_or("0"));
  const auto mode = r.param("swapMode").value_or("ExactIn");
  const std::uint64_t slippage = std::stoull(r.param("slippageBps").value_or("50"));
  std::uint64_t in = amount;
  std::uint64_t out = 0;
  std::uint64_t threshold = 0;
  if (mode == "ExactOut") {
    // Buying `amount` lamports of SOL with USDT at the ask; the most USDT it
    // may take is the slippage above that.
    in = static_cast<std::uint64_t>(std::ceil(static_cast<double>(amount) / 1e9 * q.ask * 1e6));
    out = amount;
    threshold = in * (10'000 + slippage) / 10'000;
  } else {
    out = r.param("inputMint") == USDT_MINT
              ? static_cast<std::uint64_t>(std::floor(static_cast<double>(amount) / 1e6 / q.ask * 1e9))
              : static_cast<std::uint64_t>(std::floor(static_cast<double>(amount) / 1e9 * q.bid * 1e6));
    threshold = out * (10'000 - slippage) / 10'000;
  }
  return json_reply(Json{{"inputMint", r.param("inputMint").value_or("")},
                         {"outputMint", r.param("outputMint").value_or("")},
                         {"inAmount", std::to_string(in)},
                         {"outAmount", std::to_string(out)},
                         {"otherAmountThreshold", std::to_string(threshold)},
                         {"swapMode", mode},
                         {"slippageBps", slippage},
                         {"routePlan", Json::array()}});
}

// ---- the Solana side of a trade ----------------------------------------------------

void compact_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The swap transaction for the wallet in the request body: a legacy message
// that the wallet alone signs and pays for, calling one made-up program, with
// its signature slot empty, as the aggregator sends it.
fakes::Reply jupiter_swap(const fakes::RecordedRequest& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  const auto payer =
      platform::crypto::base58_decode(body.is_object() ? body.value("userPublicKey", std::string()) : std::string());
  if (!payer || payer->size() != platform::crypto::PUBLIC_KEY_BYTES) {
    return fakes::Reply::json(R"({"error":"userPublicKey is not a public key"})", 400);
  }
  std::vector<std::uint8_t> tx;
  compact_u16(tx, 1);
  tx.insert(tx.end(), platform::crypto::SIGNATURE_BYTES, 0);
  tx.insert(tx.end(), {1, 0, 1});  // one signer, writable; the program read-only
  compact_u16(tx, 2);
  tx.insert(tx.end(), payer->begin(), payer->end());
  tx.insert(tx.end(), platform::crypto::PUBLIC_KEY_BYTES, 6);  // the program
  tx.insert(tx.end(), 32, 7);                                  // the recent block hash
  compact_u16(tx, 1);
  tx.push_back(1);  // the program's index
  compact_u16(tx, 1);
  tx.push_back(0);  // the payer's account
  compact_u16(tx, 2);
  tx.insert(tx.end(), {9, 9});
  return json_reply(Json{{"swapTransaction", platform::crypto::base64_encode(tx)}, {"lastValidBlockHeight", 1000}});
}

// A Solana JSON-RPC node holding 2.5 SOL and 500 USDT for any wallet, on which
// every transaction would succeed. It answers what a dry run and the balance
// reads ask; sending a transaction is refused, so nothing goes live here.
fakes::Reply solana_rpc(const fakes::RecordedRequest& r) {
  const Json call = Json::parse(r.body, nullptr, false);
  const std::string method = call.is_object() ? call.value("method", std::string()) : std::string();
  const Json id = call.is_object() && call.contains("id") ? call["id"] : Json(1);
  const Json context = {{"slot", 1}};
  Json result;
  if (method == "getBalance") {
    result = {{"context", context}, {"value", 2'500'000'000ULL}};
  } else if (method == "getTokenAccountsByOwner") {
    const Json amount = {{"amount", "500000000"}, {"decimals", 6}, {"uiAmount", 500.0}, {"uiAmountString", "500"}};
    result = {{"context", context},
              {"value", Json::array({{{"account", {{"data", {{"parsed", {{"info", {{"tokenAmount", amount}}}}}}}}}}})}};
  } else if (method == "simulateTransaction") {
    result = {{"context", context}, {"value", {{"err", nullptr}, {"logs", {"Program log: fake swap"}}}}};
  } else {
    return json_reply(Json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"error", {{"code", -32601}, {"message", "the fake node does not answer " + method}}}});
  }
  return json_reply(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

fakes::Reply token_search(const fakes::RecordedRequest& r) {
  Json found = Json::array();
  if (r.param("query") == "WIF") {
    found.push_back(Json{{"id", "EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm"},
                         {"name", "dogwifhat"},
                         {"symbol", "$WIF"},
                         {"decimals", 6},
                         {"isVerified", true},
                         {"liquidity", 5'000'000.0}});
  }
  return json_reply(found);
}

void route_market(fakes::HttpServer& http, const Prices& prices, const std::vector<std::string>& symbols) {
  http.route_handler("GET", "/swap/v1/quote", [&prices](const auto& r) { return jupiter_quote(prices, r); });
  http.route_handler("POST", "/swap/v1/swap", jupiter_swap);
  http.route_handler("POST", "/rpc", solana_rpc);
  http.route_handler("GET", "/tokens/v2/search", token_search);

  // Gate's view of the followed coins: the quoted ones trade; anything else
  // is unknown.
  for (const auto& symbol : symbols) {
    http.route("GET", "/api/v4/spot/currencies/" + symbol,
               json_reply(Json{{"currency", symbol}, {"delisted", false}, {"deposit_disabled", false}}));
    http.route("GET", "/api/v4/spot/currency_pairs/" + symbol + "_USDT",
               json_reply(Json{{"id", symbol + "_USDT"}, {"trade_status", "tradable"}, {"buy_start", 1'600'000'000}}));
  }
  http.route_prefix("GET", "/api/v4/spot/currencies/",
                    fakes::Reply::json(R"({"label":"INVALID_CURRENCY","message":"Invalid currency"})", 400));
}

// One new token, NEW: Gate opened its USDT pair three days ago, MEXC, Bybit
// and OKX trade it, Binance spot does not, Binance futures does. OLD was
// listed long ago and SOL is on Binance spot: neither is a new listing.
void route_scanner(fakes::HttpServer& http, std::int64_t now) {
  const std::int64_t listed = now - 3 * 86'400;
  http.route("GET", "/api/v3/ticker/price",
             json_reply(Json::array({{{"symbol", "SOLUSDT"}, {"price", "150.00"}},
                                     {{"symbol", "BTCUSDT"}, {"price", "97000.00"}}})));
  http.route("GET", "/fapi/v1/ticker/price",
             json_reply(Json::array({{{"symbol", "NEWUSDT"}, {"price", "0.0125"}, {"time", now * 1000}}})));
  http.route("GET", "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list",
             json_reply(Json{{"code", "000000"}, {"message", nullptr}, {"data", Json::array()}, {"success", true}}));
  http.route("GET", "/api/v4/spot/currency_pairs",
             json_reply(Json::array({
                 {{"id", "NEW_USDT"}, {"base", "NEW"}, {"base_name", "New Token"}, {"quote", "USDT"},
                  {"trade_status", "tradable"}, {"buy_start", listed}},
                 {{"id", "OLD_USDT"}, {"base", "OLD"}, {"base_name", "Old Token"}, {"quote", "USDT"},
                  {"trade_status", "tradable"}, {"buy_start", now - 200 * 86'400}},
                 {{"id", "SOL_USDT"}, {"base", "SOL"}, {"base_name", "Solana"}, {"quote", "USDT"},
                  {"trade_status", "tradable"}, {"buy_start", 1'600'000'000}},
             })));
  http.route("GET", "/api/v4/spot/tickers",
             json_reply(Json::array({
                 {{"currency_pair", "NEW_USDT"}, {"quote_volume", "45000"}, {"change_percentage", "12.5"},
                  {"highest_bid", "0.0124"}, {"lowest_ask", "0.0126"}},
                 {{"currency_pair", "OLD_USDT"}, {"quote_volume", "10"}, {"highest_bid", "1"}, {"lowest_ask", "1.1"}},
             })));
  http.route("GET", "/api/v4/spot/currencies",
             json_reply(Json::array({{{"currency", "NEW"}, {"market_cap", "2500000"}, {"deposit_disabled", false}},
                                     {{"currency", "OLD"}},
                                     {{"currency", "SOL"}}})));
  http.route("GET", "/api/v3/exchangeInfo",
             json_reply(Json{{"symbols", Json::array({{{"symbol", "NEWUSDT"}, {"status", "1"}, {"baseAsset", "NEW"},
                                                       {"quoteAsset", "USDT"}, {"fullName", "New Token"},
                                                       {"isSpotTradingAllowed", true}}})}}));
  http.route("GET", "/api/v3/ticker/24hr",
             json_reply(Json::array({{{"symbol", "NEWUSDT"}, {"quoteVolume", "30000"}, {"priceChangePercent", "0.1"},
                                      {"bidPrice", "0.0125"}, {"askPrice", "0.0127"}}})));
  const std::int64_t day_ms = 86'400'000;
  const std::int64_t first_candle = (listed * 1000) / day_ms * day_ms;
  http.route("GET", "/api/v3/klines",
             json_reply(Json::array({{first_candle, "0.01", "0.013", "0.0095", "0.012", "5000000",
                                      first_candle + day_ms - 1, "60000"}})));
  http.route("GET", "/v5/market/tickers",
             json_reply(Json{{"retCode", 0},
                             {"result",
                              {{"category", "spot"},
                               {"list", Json::array({{{"symbol", "NEWUSDT"}, {"bid1Price", "0.0124"},
                                                      {"ask1Price", "0.0126"}, {"price24hPcnt", "0.1"},
                                                      {"turnover24h", "20000"}}})}}}}));
  http.route("GET", "/api/v5/market/tickers",
             json_reply(Json{{"code", "0"},
                             {"data", Json::array({{{"instId", "NEW-USDT"}, {"last", "0.0125"}, {"open24h", "0.011"},
                                                    {"bidPx", "0.0124"}, {"askPx", "0.0126"},
                                                    {"volCcy24h", "10000"}}})}}));
}

}  // namespace

std::vector<std::string> split_symbols(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (auto item = list.substr(0, comma); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

int main(int argc, char** argv) {
  std::vector<std::string> symbols = {"SOL"};
  bool shell = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--shell") {
      shell = true;
    } else if (arg == "--symbols" && i + 1 < argc) {
      symbols = split_symbols(argv[++i]);
    } else {
      std::cerr << "fake_markets: unknown argument " << arg << "\n";
      return 2;
    }
  }

  Prices prices;
  fakes::WsExchange binance, bybit, mexc, gate, okx;
  fakes::HttpServer http;
  route_market(http, prices, symbols);
  route_scanner(http, now_s());

  Json env{
      {"TOLVANE_BINANCE_WS_URL", binance.url("/ws")},
      {"TOLVANE_BYBIT_WS_URL", bybit.url("/v5/public/spot")},
      {"TOLVANE_MEXC_WS_URL", mexc.url("/ws")},
      {"TOLVANE_GATE_WS_URL", gate.url("/ws/v4/")},
      {"TOLVANE_OKX_WS_URL", okx.url("/ws/v5/public")},
      {"TOLVANE_JUPITER_URL", http.base_url()},
      {"TOLVANE_GATE_API_URL", http.url("/api/v4")},
      {"TOLVANE_BINANCE_API_URL", http.base_url()},
      {"TOLVANE_BINANCE_FUTURES_URL", http.base_url()},
      {"TOLVANE_BINANCE_WEB_URL", http.base_url()},
      {"TOLVANE_MEXC_API_URL", http.base_url()},
      {"TOLVANE_BYBIT_API_URL", http.base_url()},
      {"TOLVANE_OKX_API_URL", http.base_url()},
  };
  Json quotes = Json::object();
  for (const auto& [venue, q] : BASE_QUOTES) quotes[venue] = Json::array({q.bid, q.ask});
  if (shell) {
    for (const auto& [name, url] : env.items()) std::cout << "export " << name << "='" << url.get<std::string>() << "'\n";
    std::cout << "export FAKE_SOLANA_RPC_URL='" << http.url("/rpc") << "'\n";
    std::cout << "# ready" << std::endl;
  } else {
    std::cout << Json{{"env", env}, {"quotes", quotes}, {"step", STEP}, {"follow_delay_ms", FOLLOW_DELAY.count()},
                      {"rpc_url", http.url("/rpc")}}.dump()
              << std::endl;
  }

  std::atomic<bool> done{false};
  std::thread quoting([&] {
    while (!done) {
      prices.step();
      for (const auto& symbol : symbols) {
        binance.send_text(binance_frame(symbol, scaled(prices.quote("Binance"), symbol)));
        bybit.send_text(bybit_frame(symbol, scaled(prices.quote("Bybit"), symbol)));
        mexc.send_binary(mexc_frame(symbol, scaled(prices.quote("MEXC"), symbol)));
        gate.send_text(gate_frame(symbol, scaled(prices.quote("Gate"), symbol)));
        okx.send_text(okx_frame(symbol, scaled(prices.quote("OKX"), symbol)));
      }
      std::this_thread::sleep_for(TICK);
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "move") prices.start_moving();
    if (line == "step") prices.step_once();
    if (line == "walk" || line == "hold") prices.walk(line == "walk");
    if (line == "quote") {
      const Quote q = prices.quote("Binance");
      std::cout << fmt::format("{:.3f} {:.3f}", q.bid, q.ask) << std::endl;
    }
  }
  done = true;
  quoting.join();
  return 0;
}
