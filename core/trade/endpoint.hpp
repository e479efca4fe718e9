// The configured JSON-RPC address seen from the safety side: what of it may
// be shown, and whether live trading may trust what it answers.
//
// Node providers put access tokens in the address (user:password@, a path
// segment, a query parameter), so only the scheme and the host ever appear in
// a message; and an endpoint reached over plain http can be answered by anyone
// on the path (balances, simulations, confirmations), so live trading needs
// https, or plain http to this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane_core::trade {

struct EndpointParts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; IPv6 without its brackets
  std::optional<std::string> port;
};

// Nothing when the text is not "scheme://authority...".
std::optional<EndpointParts> parse_endpoint(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// The host alone ("api.mainnet-beta.solana.com", "127.0.0.1:8899"): no
// scheme, credentials, path or query. The whole text when it does not parse.
std::string endpoint_host(std::string_view url);

// "scheme://host[:port]": the form error texts name the endpoint by.
std::string endpoint_origin(std::string_view url);

// Nothing when live trades may rely on the endpoint; else the warning line
// that says why they may not.
std::optional<std::string> live_endpoint_refusal(std::string_view url);

}  // namespace tolvane_core::trade
