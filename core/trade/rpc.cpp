/*
 * Turns each node method into a JSON-RPC body, posts it and reads the reply defensively, so a
 * missing or odd member ends as an error, an empty value or a zero instead of an exception.
 * Control runs in layers: exchange builds and posts the request, post also refuses error statuses,
 * and call also parses the body and picks out the result. The typed readers sit on call and differ
 * in how strict they are about the result's shape. send_transaction goes straight to exchange,
 * because it must tell a refused transaction from one whose fate is unknown.
 */
#include "core/trade/rpc.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/trade/endpoint.hpp"
#include "platform/json/tree.hpp"
#include "platform/json/write.hpp"

namespace tolvane_core::trade {

namespace net = platform::net;
using platform::rt::Error;
using platform::rt::fail;

using platform::json::member_or_null;

namespace {

std::string_view kind_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

// Names the kind of value found, not the value itself, as in "getBlockHeight: result: expected an
// unsigned integer, found null".
Error type_error(std::string_view method, std::string_view expected, const Json& found) {
  return Error(fmt::format("{}: result: expected {}, found {}", method, expected, kind_text(found)));
}

// The search resumes behind the inserted text. Resuming at its start would never end when `with`
// contains `what`, for example when the two are equal. An empty `what` matches everywhere, hence
// the early return.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

Result<Json> parse_reply(std::string_view body) {
  auto reply = platform::json::parse_tree(body);
  if (!reply) return fail(std::move(reply.error()).context("error decoding response body"));
  return reply;
}

// The reply's "result" (null when absent), or the node's "error".
Result<Json> result_of(std::string_view method, const Json& reply) {
  // A reply that is not an object is no failure here: it yields a null result, and readers that
  // need a certain shape must refuse it themselves.
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      const Json& message = member_or_null(*error, "message");
      // Without a text message the whole error value is shown: {"code":-5} from getBalance reads
      // `getBalance: {"code":-5}`.
      std::string text = message.is_string() ? message.get<std::string>() : platform::json::compact(*error);
      return fail(fmt::format("{}: {}", method, text));
    }
  }
  return member_or_null(reply, "result");
}

}  // namespace

// origin_ is computed from the member, as the parameter has been moved from by then. This relies
// on endpoint_ being declared before origin_ in the class.
RpcClient::RpcClient(std::string endpoint, net::HttpClient client)
    : endpoint_(std::move(endpoint)), origin_(endpoint_origin(endpoint_)), client_(std::move(client)) {}

// Causes are rewritten as well as the message, since either may quote the full endpoint.
Error RpcClient::redacted(Error error) const {
  replace_all(error.message, endpoint_, origin_);
  for (std::string& cause : error.causes) replace_all(cause, endpoint_, origin_);
  return error;
}

// The id can be fixed because each POST carries a single call, so there is no other reply to
// match. Only the error text is replaced on failure; `request_written` survives for
// send_transaction.
boost::asio::awaitable<net::HttpExchange> RpcClient::exchange(std::string_view method, Json params) const {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = method;
  body["params"] = std::move(params);
  std::string text = platform::json::compact(body);
  net::HttpRequest request = net::HttpRequest::post(endpoint_).with_json(std::move(text));
  auto exchanged = co_await client_.exchange(std::move(request));
  if (!exchanged.result) exchanged.result = fail(redacted(std::move(exchanged.result.error())));
  co_return exchanged;
}

boost::asio::awaitable<Result<std::string>> RpcClient::post(std::string_view method, Json params) const {
  auto exchanged = co_await exchange(method, std::move(params));
  if (!exchanged.result) co_return fail(std::move(exchanged.result.error()));
  auto response = net::error_for_status(std::move(*exchanged.result));
  // exchange redacts only its own failures; an error made from the status arises here and needs
  // the same treatment.
  if (!response) co_return fail(redacted(std::move(response.error())));
  co_return std::move(response->body);
}

// `method` is a view that is read again after the wait, so its text must outlive the awaited call;
// the callers here pass literals.
boost::asio::awaitable<Result<Json>> RpcClient::call(std::string_view method, Json params) const {
  auto body = co_await post(method, std::move(params));
  if (!body) co_return fail(std::move(body.error()));
  auto reply = parse_reply(*body);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return result_of(method, *reply);
}

boost::asio::awaitable<Result<double>> RpcClient::get_balance(std::string owner) const {
  Json params = Json::array({owner, Json{{"commitment", "confirmed"}}});
  auto result = co_await call("getBalance", std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  const Json& value = member_or_null(*result, "value");
  // A negative or fractional number is refused as well as a missing one. 1500000000 lamports give
  // 1.5 SOL; above 2^53 lamports, about nine million SOL, the double may round.
  if (!value.is_number_unsigned()) co_return fail("getBalance: no value");
  co_return static_cast<double>(value.get<std::uint64_t>()) / LAMPORTS_PER_SOL;
}

boost::asio::awaitable<Result<double>> RpcClient::get_token_balance(std::string owner, std::string mint) const {
  Json params = Json::array({owner, Json{{"mint", mint}}, Json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}});
  auto result = co_await call("getTokenAccountsByOwner", std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  const Json& value = member_or_null(*result, "value");
  // An empty list passes and gives 0, the balance of an owner without an account for the mint;
  // only a missing list is an error.
  if (!value.is_array()) co_return fail("getTokenAccountsByOwner: no value");
  double total = 0;
  for (const Json& account : value) {
    // A pointer, because the walk moves to a deeper member at each key without copying the tree.
    const Json* at = &account;
    for (std::string_view key : {"account", "data", "parsed", "info", "tokenAmount", "uiAmount"}) {
      at = &member_or_null(*at, key);
    }
    // An account whose path does not end in a number adds nothing: amounts 1.5, null and 2.25
    // total 3.75.
    if (at->is_number()) total += at->get<double>();
  }
  co_return total;
}

// Success means only that the node ran the simulation; the caller must still look at `err`. With
// sigVerify on, the transaction has to be signed beforehand.
boost::asio::awaitable<Result<SimulationResult>> RpcClient::simulate_transaction(std::string base64) const {
  Json params =
      Json::array({base64, Json{{"encoding", "base64"}, {"sigVerify", true}, {"commitment", "processed"}}});
  auto result = co_await call("simulateTransaction", std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  const Json& value = member_or_null(*result, "value");
  // A reply without a simulation is no proof that the transaction would pass.
  if (!value.is_object()) co_return fail("simulateTransaction: no value");
  SimulationResult out;
  if (const Json& err = member_or_null(value, "err"); !err.is_null()) out.err = err;
  if (const Json& logs = member_or_null(value, "logs"); logs.is_array()) {
    for (const Json& line : logs) {
      if (line.is_string()) out.logs.push_back(line.get<std::string>());
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<SendAnswer>> RpcClient::send_transaction(std::string base64) const {
  // With preflight skipped and no retries by the node, simulating first and sending again are up
  // to the caller.
  Json params = Json::array({base64, Json{{"encoding", "base64"}, {"skipPreflight", true}, {"maxRetries", 0}}});
  auto exchanged = co_await exchange("sendTransaction", std::move(params));
  if (!exchanged.result) {
    // Once any of it was written the node may have the transaction, whatever
    // became of the reply.
    if (!exchanged.request_written) co_return fail(std::move(exchanged.result.error()));
    // An outer success holding a failed signature tells the caller to keep watching for the
    // transaction, not to treat it as refused.
    co_return SendAnswer{fail(std::move(exchanged.result.error())), false};
  }
  // A server error may come from a gateway in front of the node that passed
  // the request on; a 4xx turned it away.
  const std::uint16_t status = exchanged.result->status;
  auto response = net::error_for_status(std::move(*exchanged.result));
  if (!response) {
    Error failure = redacted(std::move(response.error()));
    // A 429 thus ends as a plain error, while a 502 gives an answer with `replied` false.
    if (status < 500) co_return fail(std::move(failure));
    co_return SendAnswer{fail(std::move(failure)), false};
  }
  auto reply = parse_reply(response->body);
  if (!reply) co_return SendAnswer{fail(std::move(reply.error()))};
  auto result = result_of("sendTransaction", *reply);
  // An "error" member is the node's own refusal, so it becomes the outer error even under a
  // success status.
  if (!result) co_return fail(std::move(result.error()));
  if (!result->is_string()) co_return SendAnswer{fail(type_error("sendTransaction", "a string", *result))};
  co_return SendAnswer{result->get<std::string>()};
}

boost::asio::awaitable<Result<std::optional<SignatureStatus>>> RpcClient::signature_status(std::string signature,
                                                                                         bool search_history) const {
  Json params = Json::array({Json::array({signature})});
  if (search_history) params.push_back(Json{{"searchTransactionHistory", true}});
  auto result = co_await call("getSignatureStatuses", std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  const Json& value = member_or_null(*result, "value");
  // A reply without a usable list counts as not seen too, so nothing here does not prove that the
  // transaction failed. One signature was asked for, so the first entry is the one that matters.
  if (!value.is_array() || value.empty() || value.front().is_null()) co_return std::optional<SignatureStatus>{};
  const Json& entry = value.front();
  SignatureStatus status;
  // A transaction can be confirmed and still have failed, so callers must check `err` along with
  // the confirmation status.
  if (const Json& err = member_or_null(entry, "err"); !err.is_null()) status.err = err;
  if (const Json& text = member_or_null(entry, "confirmationStatus"); text.is_string()) {
    status.confirmation_status = text.get<std::string>();
  }
  co_return std::optional<SignatureStatus>(std::move(status));
}

boost::asio::awaitable<Result<std::uint64_t>> RpcClient::block_height() const {
  Json params = Json::array({Json{{"commitment", "confirmed"}}});
  auto result = co_await call("getBlockHeight", std::move(params));
  if (!result) co_return fail(std::move(result.error()));
  // The height is the result itself, with no "value" member around it.
  if (!result->is_number_unsigned()) co_return fail(type_error("getBlockHeight", "an unsigned integer", *result));
  co_return result->get<std::uint64_t>();
}

boost::asio::awaitable<Result<Json>> RpcClient::get_transaction(std::string signature) const {
  // Without maxSupportedTransactionVersion the node answers a version 0 transaction with an error.
  Json params = Json::array(
      {signature, Json{{"encoding", "jsonParsed"}, {"maxSupportedTransactionVersion", 0}, {"commitment", "confirmed"}}});
  co_return co_await call("getTransaction", std::move(params));
}

}  // namespace tolvane_core::trade
