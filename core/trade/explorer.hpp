// The Solana block explorer whose transaction pages the trade list links to,
// and which the messages that send the user to look a signature up name.
#pragma once

#include <string>
#include <string_view>

namespace tolvane_core::trade {

// Its https origin, a build setting (TOLVANE_EXPLORER_URL).
std::string_view explorer_origin();
// The origin's host, as a message names the explorer.
std::string_view explorer_host();
// What a live trade that never got confirmed ends with.
std::string confirm_timeout_text();

}  // namespace tolvane_core::trade
