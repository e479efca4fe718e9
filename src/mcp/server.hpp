// `tolvane mcp`: the assistant server on standard input and output. It runs
// a market actor and a new-listings scanner of its own (no trade actor, no
// window) and shares nothing with a window process but the files, above all
// watchlist.json.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "omnera/mcp/protocol.hpp"
#include "platform/rt/error.hpp"
#include "src/mcp/tools.hpp"

namespace tolvane::mcp {

inline constexpr const char* LOG_TARGET = "tolvane::mcp";

// The application's id and version ("tolvane", "0.1.48"), the instructions
// and the tool list.
omnera::mcp::ServerInfo server_info();

// Starts the market actor and the scanner on `executor`, then answers
// standard input to its end. The error is a failed read of standard input.
boost::asio::awaitable<platform::rt::Result<void>> serve(boost::asio::any_io_executor executor,
                                                         McpTiming timing = {});

// The whole command: logging on standard error (filter "warn" unless
// TOLVANE_LOG says otherwise), a runtime of two workers, serve on the
// calling thread. The exit status: 0 once standard input has ended, 1 when
// the runtime cannot start or standard input cannot be read (with a line on
// standard error).
int run_mcp();

}  // namespace tolvane::mcp
