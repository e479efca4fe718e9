// The scanner's REST replies: the first byte picks the reply type, the rest
// is the body. Whatever decodes goes on into the scanner's indexes, where
// every figure kept is a finite number.
#include <cmath>

#include "core/scanner/index.hpp"
#include "core/scanner/listing_dates.hpp"
#include "core/scanner/records.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace scanner = tolvane_core::scanner;

// Ends the run on an infinite or NaN figure. An absent figure is passed over, and the sign is not
// judged: a 24-hour change of -3.5 passes.
void check_figures(const scanner::TextMap<scanner::TickerStats>& stats) {
  for (const auto& [base, s] : stats) {
    for (const auto& figure : {s.volume_usd, s.change_24h_pct, s.bid, s.ask}) {
      if (figure) FUZZ_CHECK(std::isfinite(*figure), "%s: a figure of %g", base.c_str(), *figure);
    }
  }
}

// Folds a refused body into an empty optional, since a refusal is a normal outcome for arbitrary
// input; the cases below then go on only with a decoded reply.
template <class T>
std::optional<T> decode(std::string_view body) {
  auto decoded = scanner::decode_reply<T>(body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reply type to pick, and size - 1 below would wrap round.
  if (size == 0) return 0;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  // The remainder gives each byte value a case: 23 picks case 3, the Gate tickers. A new case
  // needs a larger divisor, which also changes the type that existing inputs select.
  switch (data[0] % 10) {
    case 0:
      // The spot pass must come first, because the futures pass is handed the list by move.
      if (auto prices = decode<std::vector<scanner::BinancePrice>>(body)) {
        (void)scanner::collect_spot_bases(*prices);
        (void)scanner::collect_futures_bases(std::move(*prices));
      }
      break;
    case 1:
      // The result is dropped: this case checks only that indexing gets through whatever decoded.
      if (auto list = decode<scanner::AlphaList>(body)) (void)scanner::index_alpha_tokens(std::move(*list));
      break;
    case 2:
      if (auto pairs = decode<std::vector<scanner::GatePair>>(body)) (void)scanner::keep_usdt_gate_pairs(std::move(*pairs));
      break;
    case 3:
      if (auto tickers = decode<std::vector<scanner::GateTicker>>(body)) {
        check_figures(scanner::index_gate_tickers(std::move(*tickers)));
      }
      break;
    case 4:
      if (auto currencies = decode<std::vector<scanner::GateCurrency>>(body)) {
        (void)scanner::index_gate_currencies(std::move(*currencies));
      }
      break;
    case 5:
      if (auto info = decode<scanner::MexcInfo>(body)) (void)scanner::keep_usdt_mexc_symbols(std::move(info->symbols));
      break;
    case 6:
      if (auto tickers = decode<std::vector<scanner::MexcTicker>>(body)) {
        check_figures(scanner::index_mexc_tickers(std::move(*tickers)));
      }
      break;
    case 7:
      // The tickers sit one level down, in result.list, while the OKX reply below has them
      // directly in data.
      if (auto reply = decode<scanner::BybitResp>(body)) check_figures(scanner::index_bybit_tickers(std::move(reply->result.list)));
      break;
    case 8:
      if (auto reply = decode<scanner::OkxResp>(body)) check_figures(scanner::index_okx_tickers(std::move(reply->data)));
      break;
    case 9:
      // Candles go through parse_klines instead of decode, and the date worked out from them is
      // dropped.
      if (auto candles = scanner::parse_klines(body)) (void)scanner::date_from_klines(*candles);
      break;
  }
  return 0;
}
