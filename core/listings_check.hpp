// The check that asks Gate's public REST API where it stands on a coin: the
// two requests, their reading, and the task that hands the answer to the
// market actor. Only the actor and its tests need this; everyone else reads
// the plain values of core/listings.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/feeds/types.hpp"
#include "core/listings.hpp"
#include "platform/rt/error.hpp"

// The check's users name the client and the sender themselves; declaring them
// here keeps the HTTP and channel headers out of this one.
namespace platform::net {
class HttpClient;
}
namespace platform::rt {
template <class T>
class Sender;
}

namespace tolvane_core::listings {

// A check result: the listing or why Gate could not be asked.
using GateListingResult = platform::rt::Result<GateListing>;

// What a check sends back: the symbol it was given, the same shared text.
struct ListingCheck {
  feeds::Symbol symbol;
  GateListingResult result;
};

// The longest part of a 4xx reply's body that goes into an error text. Bodies
// come from outside and end up in the log: a proxy's HTML page or a hostile
// body must not flood it or write terminal control sequences into it.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 200;

// The two requests of one check against `root`, without the send: at most two
// GETs, the symbol percent-encoded as one path segment.
boost::asio::awaitable<GateListingResult> fetch_gate_listing(std::string symbol, platform::net::HttpClient http,
                                                             std::string root);

// The task the market actor spawns per due asset: the fetch against `root`
// (gate_api_url() when not given), then exactly one (symbol, result) on the
// actor's listing channel, waiting for room. When the actor is gone the
// result is dropped.
boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, platform::net::HttpClient http,
                                                platform::rt::Sender<ListingCheck> results);
boost::asio::awaitable<void> check_gate_listing(feeds::Symbol symbol, platform::net::HttpClient http,
                                                platform::rt::Sender<ListingCheck> results, std::string root);

// A body made fit for an error text: at most MAX_ERROR_BODY_BYTES (cut on a
// character boundary and marked with "…"), control characters as blanks.
std::string error_body_excerpt(std::string_view body);

}  // namespace tolvane_core::listings
