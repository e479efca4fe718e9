// The trading desk's link to the Solana cluster: a JSON-RPC 2.0 client over
// HTTP for the seven methods the desk needs. Each call is one POST; there is
// no retrying, caching or rate limiting here, callers decide what a failure
// means. The client keeps no state between calls, so calls may overlap.
//
// Error texts name the endpoint by its scheme and host only: node providers
// put access tokens in the rest of the address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

using Json = nlohmann::ordered_json;
using platform::rt::Result;

inline constexpr double LAMPORTS_PER_SOL = 1'000'000'000.0;

struct SimulationResult {
  std::optional<Json> err;        // absent when missing or null
  std::vector<std::string> logs;  // the text entries of "logs", in order

  bool operator==(const SimulationResult&) const = default;
};

struct SignatureStatus {
  std::optional<Json> err;                         // absent when null
  std::optional<std::string> confirmation_status;  // "processed", "confirmed", "finalized"

  bool operator==(const SignatureStatus&) const = default;
};

// What came of a sent transaction the node did not refuse: the signature the
// node gave, or why there is none. Without one the transaction may be on its
// way all the same: the node's reply held none (a body that is not JSON, a
// result that is not a string), or, `replied` false, no reply of the node's
// could be read for a request that was written (the connection dropped, the
// time ran out, a server error status, a reply cut short).
struct SendAnswer {
  Result<std::string> signature;
  bool replied = true;
};

class RpcClient {
 public:
  RpcClient(std::string endpoint, platform::net::HttpClient client);

  const std::string& endpoint() const { return endpoint_; }

  // The reply's "result" (null when absent). An "error" member of any value
  // gives "{method}: {message}".
  boost::asio::awaitable<Result<Json>> call(std::string_view method, Json params) const;

  // SOL, from the lamports of "value".
  boost::asio::awaitable<Result<double>> get_balance(std::string owner) const;
  // Whole tokens, summed over the owner's accounts of that mint.
  boost::asio::awaitable<Result<double>> get_token_balance(std::string owner, std::string mint) const;
  // "simulateTransaction: no value" when the reply holds no simulation.
  boost::asio::awaitable<Result<SimulationResult>> simulate_transaction(std::string base64) const;
  // The node's answer; the node is told to skip its preflight and not to
  // retry. A refusal is the error: an "error" member, a 4xx status, or a
  // request of which nothing was written (no connection could be made).
  boost::asio::awaitable<Result<SendAnswer>> send_transaction(std::string base64) const;
  // Nothing while the cluster has not seen the signature. With
  // `search_history`, the node also looks beyond its recent status cache.
  boost::asio::awaitable<Result<std::optional<SignatureStatus>>> signature_status(std::string signature,
                                                                                bool search_history = false) const;
  boost::asio::awaitable<Result<std::uint64_t>> block_height() const;
  // The whole transaction, or null while it is not available.
  boost::asio::awaitable<Result<Json>> get_transaction(std::string signature) const;

 private:
  platform::rt::Error redacted(platform::rt::Error error) const;
  // One call's request and the node's reply, whatever its status.
  boost::asio::awaitable<platform::net::HttpExchange> exchange(std::string_view method, Json params) const;
  // The body of the node's reply to one call.
  boost::asio::awaitable<Result<std::string>> post(std::string_view method, Json params) const;

  std::string endpoint_;
  std::string origin_;
  platform::net::HttpClient client_;
};

}  // namespace tolvane_core::trade
