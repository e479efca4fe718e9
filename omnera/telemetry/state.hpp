// Whether anonymous usage telemetry may run, and the small per-install record
// behind that decision: the telemetry folder, telemetry.json (the user's
// answer to the consent question and the install id), the opt-out variables
// and the consent operations the banners call. Nothing here reports an error:
// a file that cannot be read counts as absent, a failed write leaves the old
// file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "omnera/app.hpp"

namespace omnera::telemetry {

// The per-install record, in the order telemetry.json holds its keys.
struct State {
  std::optional<bool> consent;  // true "OK", false "Turn off", none unanswered
  bool informed = false;        // the consent question has been on screen
  std::string install_id;       // 32 hex digits once the first event is recorded
  std::string first_seen;       // UTC date of the first recorded event
  std::vector<std::string> milestones;  // kept unchanged

  bool operator==(const State&) const = default;
};

enum class StateFile { Missing, Unreadable, Read };

struct LoadedState {
  State state;  // the default record unless the file was read
  StateFile file = StateFile::Missing;

  bool operator==(const LoadedState&) const = default;
};

inline constexpr std::string_view STATE_FILE = "telemetry.json";
inline constexpr std::string_view QUEUE_FILE = "events.jsonl";

// <local data>/hallicor/telemetry/<telemetry_id>, or hallicor/telemetry/<id>
// under the current folder when there is no local data folder; nothing while
// no application record is registered.
std::optional<std::filesystem::path> telemetry_dir();
std::optional<std::filesystem::path> telemetry_dir(const AppInfo* app);

// The pretty-printed telemetry.json text (two-space indent, no final line
// feed; milestones only when there are some).
std::string encode_state(const State& state);
// The object form, or the positional array form; nothing when unreadable.
std::optional<State> decode_state(std::string_view text);

// telemetry.json of the folder, telling a missing file from one that exists
// but cannot be read.
LoadedState read_state(const std::filesystem::path& folder);
// The record, the default one when the file is missing or unreadable.
State load_state(const std::filesystem::path& folder);
// Creates the folder, then replaces telemetry.json in one step; failures are
// ignored.
void save_state(const std::filesystem::path& folder, const State& state);

// DISABLE_UPDATE_CHECK, DO_NOT_TRACK, HALLICOR_NO_TELEMETRY, then (with a
// record) the application's own "{ID}_NO_TELEMETRY".
std::vector<std::string> opt_out_vars();
std::vector<std::string> opt_out_vars(const AppInfo* app);
// "my-app.beta" -> "MY_APP_BETA_NO_TELEMETRY".
std::string app_opt_out_var(std::string_view id);

using ShellEnv = std::map<std::string, std::string>;

// The opt-out variables of the user's login shell. This build starts no
// shell: the process environment is the only source, and the map is empty.
ShellEnv load_shell_env(std::span<const std::string> names);
// Sets the process-wide map once; a later map is dropped. Until it is set the
// environment is not trusted yet and every missing variable counts as "1".
void set_shell_env(ShellEnv env);
bool shell_env_ready();

// A variable's value from the process, or nothing when unset (or not UTF-8).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The opt-out rule over given sources: `shell` null means the shell map is
// not set yet.
bool opted_out(std::span<const std::string> names, const EnvLookup& env, const ShellEnv* shell);
// The rule over the process environment and the process-wide shell map.
bool opted_out();

// Events may be recorded and sent: a folder, a readable (or missing) state
// file whose answer (or, unanswered, whose informed flag) is true, and no
// opt-out. An unreadable state file counts as no consent.
bool telemetry_enabled();
bool telemetry_enabled(const std::filesystem::path& folder);

// The stored answer; nothing when unanswered, unreadable or without folder.
std::optional<bool> consent_answer();
std::optional<bool> consent_answer(const std::filesystem::path& folder);

// The banners' "OK" (true) and "Turn off" (false); false also deletes the
// queued events.
void set_consent(bool answer);
void set_consent(const std::filesystem::path& folder, bool answer);

// The consent question is on screen: records it once. An unreadable state
// file is left as it is, so that it still counts as unanswered.
void mark_informed();
void mark_informed(const std::filesystem::path& folder);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Fills the bytes from a random generator; false when it could not. The
// system's cryptographic generator is the only one outside tests.
using RandomFill = bool (*)(std::span<std::uint8_t> bytes);
bool system_random(std::span<std::uint8_t> bytes);
// 16 bytes of the generator as 32 hex digits; nothing when it failed, as an
// id that is not random must never be made.
std::optional<std::string> random_id(RandomFill fill = system_random);

// Held by every read-modify-write of telemetry.json and events.jsonl.
std::mutex& telemetry_lock();

}  // namespace omnera::telemetry
