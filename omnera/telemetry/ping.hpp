// The telemetry task: prepares the opt-out check, records the launch once per
// process, raises the consent question while it is unanswered, then every
// five minutes sends the queued events to the maker's site in batches, one
// GET each with the batch as base64url JSON in the query. What was sent
// leaves the queue; what failed waits for the next cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"
#include "omnera/telemetry/queue.hpp"

namespace omnera::telemetry {

struct PingTiming {
  std::chrono::milliseconds first_wait = std::chrono::seconds(10);
  std::chrono::milliseconds cycle = std::chrono::seconds(300);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(2);
  // The send cycles after which the task ends; none: it runs until dropped.
  // Tests run a known number.
  std::optional<std::size_t> cycles;
};

inline constexpr std::size_t BATCHES_PER_CYCLE = 10;

// The compact ping of one batch, every object's keys in ascending order:
// {"app","arch","events":[{"av","l","n","p"?,"t"}],"install_id","os","sent_at","v":1}.
std::string ping_json(const Batch& batch, std::string_view app_id, std::uint64_t now);

// RFC 4648 base64url without "=" padding.
std::string base64url(std::string_view bytes);

// The ping address with "b=<encoded>" appended as its query (or to it).
std::string ping_url(std::string_view address, std::string_view encoded);

// <site>/ping.
std::string ping_address();

// One send cycle over the folder: up to ten batches, stopping at the first
// failed request or when the queue has nothing more. Returns the number of
// batches the site accepted.
boost::asio::awaitable<std::size_t> send_cycle(std::filesystem::path folder, const AppInfo* app,
                                               std::string address, std::uint64_t now,
                                               std::chrono::milliseconds request_timeout);

// The task. `show_consent` raises the consent question; it is called at most
// once, near the start. With `with_telemetry` false the task ends at once.
boost::asio::awaitable<void> run_telemetry(std::function<void()> show_consent, bool with_telemetry,
                                           PingTiming timing = {});

}  // namespace omnera::telemetry
