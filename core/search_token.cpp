/*
 * Finds the token that best fits a symbol through a Jupiter search and sends the outcome to a
 * channel. search_token calls lookup_token, which takes its turn at the client, sends the request
 * and parses the reply; pick_token then filters the entries and keeps the most liquid one.
 * Request, status and decoding errors travel back as errors, while a reply with no fitting token
 * is a success holding nothing. Both reach the receiver together with the symbol asked for.
 */
#include "core/search_token.hpp"

#include <utility>

namespace tolvane_core::market {

namespace json = platform::json;
using platform::rt::Error;

namespace {

// The keys of one search result that the choice looks at. Each is kept as a
// raw value so that a key of an unexpected type disqualifies the token instead
// of making the whole reply unreadable: the reply is a list of arbitrary
// values, and one odd entry must not hide the others.
struct Candidate {
  std::optional<json::Value> is_verified;
  std::optional<json::Value> symbol;
  std::optional<json::Value> liquidity;
  std::optional<json::Value> id;
  std::optional<json::Value> decimals;
  std::optional<json::Value> name;
};

// An entry that cannot be read as an object gives nothing, and pick_token skips it and carries on
// with the rest of the list.
std::optional<Candidate> read_candidate(json::Value value) {
  Candidate c;
  auto read = value.read_object(json::optional("isVerified", c.is_verified), json::optional("symbol", c.symbol),
                                json::optional("liquidity", c.liquidity), json::optional("id", c.id),
                                json::optional("decimals", c.decimals), json::optional("name", c.name));
  if (!read) return std::nullopt;
  return c;
}

// Strips every leading "$" from the reply's symbol but not from the wanted one: "$WIF" in the
// reply matches a wanted "WIF", while a wanted "$WIF" can match nothing. The comparison is exact,
// case included.
bool symbol_text_matches(std::string_view wanted, const std::optional<json::Value>& symbol) {
  if (!symbol || symbol->kind() != json::Kind::String) return false;
  std::string_view text = *symbol->string();
  while (!text.empty() && text.front() == '$') text.remove_prefix(1);
  return text == wanted;
}

// The string "true" or the number 1 does not count as verified.
bool is_literal_true(const std::optional<json::Value>& value) {
  return value && value->kind() == json::Kind::Bool && *value->boolean();
}

// Accepts JSON numbers only; a figure sent as a string gives nothing, which rules the token out in
// pick_token.
std::optional<double> liquidity_of(const std::optional<json::Value>& value) {
  if (!value || (value->kind() != json::Kind::Integer && value->kind() != json::Kind::Float)) return std::nullopt;
  auto number = value->number();
  if (!number) return std::nullopt;
  return *number;
}

// The id and decimals are required, since a token without either is of no use to the caller; the
// name is optional. Text is copied into the token's own strings, so the token outlives the parsed
// reply.
std::optional<JupToken> token_of(const Candidate& winner) {
  if (!winner.id || winner.id->kind() != json::Kind::String) return std::nullopt;
  if (!winner.decimals || winner.decimals->kind() != json::Kind::Integer) return std::nullopt;
  // The bounds are those of std::uint8_t, so the cast below cannot lose anything.
  auto decimals = winner.decimals->integer_in(0, 255);
  if (!decimals) return std::nullopt;
  JupToken token;
  token.mint = std::string(*winner.id->string());
  token.decimals = static_cast<std::uint8_t>(*decimals);
  if (winner.name && winner.name->kind() == json::Kind::String) token.name = std::string(*winner.name->string());
  return token;
}

}  // namespace

// Applies the same symbol rule as pick_token to a single entry, without looking at verification or
// liquidity.
bool token_symbol_matches(std::string_view wanted, json::Value value) {
  std::optional<json::Value> symbol;
  if (!value.read_object(json::optional("symbol", symbol))) return false;
  return symbol_text_matches(wanted, symbol);
}

// One pass that keeps the most liquid entry among those verified, matching and at or above
// MIN_TOKEN_LIQUIDITY. best_liquidity means something only once best is set.
std::optional<JupToken> pick_token(std::string_view wanted, json::Array values) {
  std::optional<Candidate> best;
  double best_liquidity = 0.0;
  for (json::Value value : values) {
    auto candidate = read_candidate(value);
    if (!candidate || !is_literal_true(candidate->is_verified) || !symbol_text_matches(wanted, candidate->symbol)) {
      continue;
    }
    auto liquidity = liquidity_of(candidate->liquidity);
    if (!liquidity || *liquidity < MIN_TOKEN_LIQUIDITY) continue;
    // A later token of equal liquidity replaces the earlier one.
    if (best && *liquidity < best_liquidity) continue;
    best = std::move(candidate);
    best_liquidity = *liquidity;
  }
  if (!best) return std::nullopt;
  // The id and decimals are checked on the winner alone. If they are unusable the result is empty,
  // with no fall back to the runner-up.
  return token_of(*best);
}

boost::asio::awaitable<TokenLookupResult> lookup_token(std::string symbol,
                                                       std::shared_ptr<jupiter::JupiterClient> jupiter,
                                                       platform::net::HttpClient http) {
  // Waits for the client's permission before the request is built and sent. The parameters are
  // taken by value so that they live in the coroutine frame across each suspension.
  co_await jupiter->acquire(1);
  auto request = jupiter->get(TOKEN_SEARCH_PATH).with_query("query", symbol);
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto response = platform::net::error_for_status(std::move(*sent));
  if (!response) co_return std::unexpected(std::move(response.error()));

  // The parser and the response body both stay in this frame until pick_token has copied out what
  // it needs.
  json::Parser parser;
  auto root = parser.parse(response->body);
  if (!root) co_return std::unexpected(std::move(root.error()).context("error decoding response body"));
  // A reply that parses but is not a list is reported with the same context as malformed JSON.
  auto values = root->array();
  if (!values) co_return std::unexpected(std::move(values.error()).context("error decoding response body"));
  co_return pick_token(symbol, *values);
}

boost::asio::awaitable<void> search_token(std::string symbol, std::shared_ptr<jupiter::JupiterClient> jupiter,
                                          platform::net::HttpClient http, platform::rt::Sender<TokenLookup> results) {
  // The symbol is copied here, not moved, because it is still needed to label the result below.
  TokenLookupResult result = co_await lookup_token(symbol, std::move(jupiter), std::move(http));
  TokenLookup lookup{std::move(symbol), std::move(result)};
  // A failed send means the actor has stopped; nobody is left to tell.
  (void)co_await results.send(std::move(lookup));
}

}  // namespace tolvane_core::market
