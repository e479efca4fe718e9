/*
 * Finds out where Gate stands on a coin by asking for the currency and then for its USDT pair, and
 * leaves the verdict to decide_gate_listing. Each reply passes through lookup, which separates a
 * record, a "not found" and a failure, so the fetch can stop at the first reply that settles the
 * matter. The task around the fetch sends its outcome, listing or error, to a channel together
 * with the symbol. Reply text bound for an error message is cleaned and shortened first.
 */
#include "core/listings_check.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/url.hpp"
#include "platform/rt/channel.hpp"

namespace tolvane_core::listings {

namespace json = platform::json;
using platform::net::HttpClient;
using platform::net::HttpRequest;
using platform::net::HttpResponse;
using platform::rt::Error;
using platform::rt::Result;

namespace {

struct ApiError {
  std::string label;
};

Result<void> read_value(json::Value v, ApiError& e) { return v.read_object(json::required("label", e.label)); }

Result<void> read_value(json::Value v, GateCurrency& c) {
  return v.read_object(json::required("delisted", c.delisted), json::required("deposit_disabled", c.deposit_disabled));
}

Result<void> read_value(json::Value v, GatePair& p) {
  return v.read_object(json::required("trade_status", p.trade_status), json::required("buy_start", p.buy_start));
}

// T must be default constructible and have a read_value overload above. A parse error and a field
// error get the same context.
template <class T>
Result<T> decode(std::string_view body) {
  json::Parser parser;
  auto root = parser.parse(body);
  if (!root) return std::unexpected(std::move(root.error()).context("error decoding response body"));
  T record{};
  if (auto read = read_value(*root, record); !read) {
    return std::unexpected(std::move(read.error()).context("error decoding response body"));
  }
  return record;
}

// Gate answers an unknown currency or pair with a 4xx whose label starts with
// "INVALID_"; every other 4xx (a rate limit among them) is a failure.
bool says_not_found(std::string_view body) {
  // A 4xx body that does not decode to a label, such as an HTML page, counts as a failure and not
  // as "not found".
  auto api_error = decode<ApiError>(body);
  return api_error && api_error->label.starts_with("INVALID_");
}

std::string status_text(std::uint16_t status) {
  const std::string_view reason = platform::net::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// One GET read by the lookup rule: the record, nothing for "not found", or an
// error.
template <class T>
boost::asio::awaitable<Result<std::optional<T>>> lookup(const HttpClient& http, std::string url) {
  // The url is not moved into the request because the 4xx error text below still needs it.
  auto sent = co_await http.send(HttpRequest::get(url));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const HttpResponse& response = *sent;
  if (response.status >= 400 && response.status <= 499) {
    if (says_not_found(response.body)) co_return std::optional<T>{};
    co_return std::unexpected(
        Error(fmt::format("{}: {} {}", url, status_text(response.status), error_body_excerpt(response.body))));
  }
  if (response.status >= 500 && response.status <= 599) {
    co_return std::unexpected(platform::net::status_error(response));
  }
  // Any status outside 400 to 599 gets here, so a redirect handed back as a reply fails unless its
  // body decodes as the record.
  auto record = decode<T>(response.body);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::optional<T>(std::move(*record));
}

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 counts as 0.
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are not
// one.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  // The caller must pass `at` below s.size().
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and leads above 0xF4 would lie beyond
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across both waits;
// lookup only borrows `http`.
boost::asio::awaitable<GateListingResult> fetch_gate_listing(std::string symbol, HttpClient http, std::string root) {
  std::string currency_url =
      fmt::format("{}/spot/currencies/{}", root, platform::net::percent_encode_path_segment(symbol));
  auto currency = co_await lookup<GateCurrency>(http, std::move(currency_url));
  if (!currency) co_return std::unexpected(std::move(currency.error()));
  // The outer result holds a failure, the inner optional a "not found". An unknown currency needs
  // no second request.
  if (!*currency) co_return GateListing{NotListed{}};

  std::string pair_url =
      fmt::format("{}/spot/currency_pairs/{}", root, platform::net::percent_encode_path_segment(symbol + "_USDT"));
  auto pair = co_await lookup<GatePair>(http, std::move(pair_url));
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  // An empty pair is passed on as it is, and the clock is read only after both replies are in.
  co_return decide_gate_listing(**currency, *pair, unix_now());
}

boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, HttpClient http,
                                                platform::rt::Sender<ListingCheck> results) {
  // Not a coroutine itself, so gate_api_url() is read at the call and not when the task first
  // runs.
  return check_gate_listing(std::move(symbol), std::move(http), std::move(results), gate_api_url());
}

boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, HttpClient http,
                                                platform::rt::Sender<ListingCheck> results, std::string root) {
  // Copied because the symbol itself goes back with the result; a null symbol is looked up as
  // empty text.
  std::string text = symbol ? *symbol : std::string();
  GateListingResult result = co_await fetch_gate_listing(std::move(text), std::move(http), std::move(root));
  ListingCheck check{std::move(symbol), std::move(result)};
  // A failed send means the actor has stopped; nobody is left to tell.
  (void)co_await results.send(std::move(check));
}

std::string error_body_excerpt(std::string_view body) {
  std::string out;
  out.reserve(std::min(body.size(), MAX_ERROR_BODY_BYTES) + 3);
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t length = sequence_length(body, at);
    // The limit counts bytes of the body, a malformed one as 1. With 199 ASCII bytes before a
    // two-byte character, 199 + 2 exceeds 200, so the character is left out whole and the mark
    // follows; exactly 200 ASCII bytes pass unmarked.
    if (at + std::max<std::size_t>(length, 1) > MAX_ERROR_BODY_BYTES) {
      out += "\u2026";
      break;
    }
    if (length == 0) {
      out += "\uFFFD";
      at += 1;
      continue;
    }
    const auto lead = static_cast<unsigned char>(body[at]);
    const bool c0_or_delete = length == 1 && (lead < 0x20 || lead == 0x7F);
    // U+0080 to U+009F are control characters too, encoded as 0xC2 followed by 0x80 to 0x9F;
    // U+009B, for one, can open a terminal control sequence.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(body[at + 1]) < 0xA0;
    if (c0_or_delete || c1) {
      out += ' ';
    } else {
      out.append(body.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace tolvane_core::listings
