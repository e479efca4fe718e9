// The telemetry event queue: track writes each event as one line of
// events.jsonl in the telemetry folder, and the ping task later reads batches
// from its head, sends them and removes what was sent. Lines expire after a
// week; the file stops growing at 256 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "omnera/app.hpp"
#include "omnera/telemetry/state.hpp"

namespace omnera::telemetry {

struct AppStarted {};
struct AppInstalled {};
struct UpdateOffered {
  std::string version;
};
struct UpdateClicked {
  std::string version;
};
using Event = std::variant<AppStarted, AppInstalled, UpdateOffered, UpdateClicked>;

// One queued event, in the order its line holds the keys.
struct Line {
  std::string n;  // event name
  std::uint64_t t = 0;  // seconds since 1970
  std::string l;  // launch id
  std::string av;  // the application's version
  std::map<std::string, std::string> p;  // properties

  bool operator==(const Line&) const = default;
};

struct Batch {
  std::vector<Line> lines;
  std::string install_id;

  bool operator==(const Batch&) const = default;
};

inline constexpr std::uint64_t QUEUE_FULL_BYTES = 262'144;
inline constexpr std::uint64_t LINE_LIFETIME_SECS = 604'800;
inline constexpr std::size_t BATCH_MAX_LINES = 200;
inline constexpr std::size_t BATCH_MAX_BYTES = 4'000;

// "app_started", "app_installed", "update_offered", "update_clicked".
std::string_view event_name(const Event& event);

// The version when it is 1 to 20 letters, digits, "." or "-"; else "unknown".
std::string sanitize_version(std::string_view version);

// The process's launch id, made on first use; nothing when the random
// generator failed then, and this process records no events.
const std::optional<std::string>& launch_id();

Line make_line(const Event& event, std::uint64_t now, const AppInfo* app);
Line make_line(const Event& event, std::uint64_t now);

// The compact object {"n","t","l","av","p"?}, without a line feed.
std::string encode_line(const Line& line);
// The object or positional array form; nothing when unreadable.
std::optional<Line> decode_line(std::string_view text);

bool queue_full(const std::filesystem::path& folder);
void append_lines(const std::filesystem::path& folder, const std::vector<Line>& lines);
void rewrite_queue(const std::filesystem::path& folder, const std::vector<Line>& lines);

// Up to 200 lines and 4,000 bytes from the head (the first line always);
// unreadable and expired lines leave the file. Nothing without lines or
// without an install id.
std::optional<Batch> read_batch(const std::filesystem::path& folder, std::uint64_t now);
// Drops the first `count` readable lines.
void remove_sent(const std::filesystem::path& folder, std::size_t count);

// Records the event when telemetry is enabled; the first event of an install
// makes its id and is preceded by app_installed.
void track(const Event& event);
// The same in a given folder with a given record, time and verdict; `fill`
// makes a new install id. Without an id nothing is recorded.
void track(const std::filesystem::path& folder, const AppInfo* app, const Event& event, std::uint64_t now,
           bool enabled, RandomFill fill = system_random);

// "1970-01-01T00:00:00Z" and "1970-01-01".
std::string utc_timestamp(std::uint64_t secs);
std::string utc_date(std::uint64_t secs);

// Whole seconds since 1970; 0 for a clock set before it.
std::uint64_t now_seconds();

}  // namespace omnera::telemetry
