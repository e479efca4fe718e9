// Installing an offered newer version from inside the running application,
// on Linux: the offer's single-file program is downloaded into a private
// folder beside the executable, its SHA-256 digest is checked against the
// published one and its detached Ed25519 signature against the maker's key,
// and it replaces the executable with one rename, the old file kept in the
// private folder. A small detached shell helper waits for the application to
// quit and starts the new executable; should it fail to start or stop with a
// failure within the settle time, the helper puts the old file back, notes
// why in the update record, which the restored version's next start reports
// once, and starts the old version again. An old file that could not be put
// back stays where the report says.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"
#include "omnera/ui/banner_services.hpp"
#include "omnera/update_check.hpp"

namespace omnera::update_check {

using ui::banners::InstallProgress;
using ProgressSink = std::function<void(InstallProgress)>;

// How long a newly installed version must keep running (or have ended
// cleanly) for the install to stand.
inline constexpr std::chrono::milliseconds NEW_VERSION_SETTLE_TIME = std::chrono::seconds(5);

struct SelfUpdateOptions {
  InstallTarget target;
  // The process the helper waits for before it starts the new version.
  pid_t wait_for = 0;  // 0: this process
  std::chrono::milliseconds wait_limit = std::chrono::seconds(60);
  std::chrono::milliseconds settle_time = NEW_VERSION_SETTLE_TIME;
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  std::chrono::milliseconds retry_delay = std::chrono::seconds(1);  // before the first of two retries
  // The update record; nothing: update_record_path().
  std::optional<std::filesystem::path> record;
  // Told the helper's process id once the copy has been replaced, before the
  // helper is let go (tests end it there).
  std::function<void(pid_t helper)> before_go;
};

// The name the private folders beside `executable` begin with:
// ".{file name}-update-", then six letters or digits.
std::string update_folder_prefix(const std::filesystem::path& executable);

// Removes the private folders an install left beside `executable` when its
// process was ended mid-way: folders of that name pattern (never links),
// owned by this user, that no live install or helper holds locked and that
// hold no old version that was not put back. Each goes through the folder
// the checks were made on, never following a link. Returns how many went.
std::size_t remove_stale_update_folders(const std::filesystem::path& executable);

// <local data>/hallicor/updates/{id}.txt; nothing without a record or folder.
std::optional<std::filesystem::path> update_record_path();

// Reads and deletes the record: the reason the last install did not take,
// when the version it names is still newer than `running`, or, whatever
// version runs, the reason with where the old version is when it could not
// be put back. The record is the offered version, then the reason, then
// that place, one a line.
std::optional<std::string> take_update_failure(const std::filesystem::path& record, std::string_view running);
std::optional<std::string> take_update_failure();

// The file's SHA-256 as 64 lower-case hex digits.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file);

// Whether `signature_hex` (128 hex digits, white space around ignored) is the
// Ed25519 signature of the file's bytes by `public_key_hex` (64 hex digits).
bool signature_valid(const std::filesystem::path& file, std::string_view signature_hex,
                     std::string_view public_key_hex);

// Where the artifact's detached signature is published: its address with
// ".sig" added to the path.
std::string signature_url(std::string_view url);

// Downloads, checks and installs the offer; returns once the executable has
// been replaced and the helper waits for this process to end. Every failure
// leaves the installed copy as it was and is one text for the banner. A
// private folder ".{name}-update-XXXXXX" beside the executable holds the
// download and then the old file until the helper is done with it.
std::expected<void, std::string> self_update(const UpdateInfo& offer, const AppInfo* app,
                                             const SelfUpdateOptions& options, const ProgressSink& sink);

struct InstallTiming {
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
};

// Runs self_update on a thread of its own, handing its newest stage to
// `progress` every poll; on success calls `quit` (which ends the process),
// on failure hands the text to `failed`, then clears the progress.
boost::asio::awaitable<void> run_install(UpdateInfo offer, const AppInfo* app, SelfUpdateOptions options,
                                         std::function<void(std::optional<InstallProgress>)> progress,
                                         std::function<void(std::string)> failed, std::function<void()> quit,
                                         InstallTiming timing = {});

}  // namespace omnera::update_check
