// Newer versions of the application: the offer record the update check makes
// and the banners show, the check every web address passes before the
// library hands it to the desktop (a link, a download), the manifest
// latest.json and the choice of its download for this computer, the daily
// check, and the gate that decides whether an offer may be installed from
// inside the application.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"

namespace omnera::update_check {

// An offered update.
struct UpdateInfo {
  std::string version;  // as the manifest writes it: shown, and passed to callbacks and events
  std::string tag;      // the release tag
  std::string url;      // what "Download" opens: the download with "?src=updater", or the application's page
  std::string sha256;   // hexadecimal digest; empty when unknown

  bool operator==(const UpdateInfo&) const = default;
};

// A plain http or https address: trimmed of Unicode white space at both
// ends, it begins with "https://" or "http://" in any letter case, and no
// character of it is white space or one of " ' ` | ^ < >. Hosts, paths and
// other control characters are not looked at.
bool is_safe_web_url(std::string_view url);

// (major, minor, patch), compared in that order.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// "v1.2.3", "1.2.3-beta.1", "1.2.3+build.7" and "1.2.3.4" give (1, 2, 3);
// "1.2", "V1.2.3", "1.2.x" and "1.2.3 " give nothing.
std::optional<Version> parse_version(std::string_view text);

struct Artifact {
  std::string url;
  std::string sha256;

  bool operator==(const Artifact&) const = default;
};

// Keys in byte order; the order breaks ties in the choice of a download.
using ArtifactMap = std::map<std::string, Artifact>;

struct LatestJson {
  std::string version;
  std::string tag;
  // "windows", "macos" and "linux", each present (maybe empty).
  std::map<std::string, ArtifactMap> platforms;

  bool operator==(const LatestJson&) const = default;
};

// The manifest's strict reading; nothing when unreadable.
std::optional<LatestJson> parse_manifest(std::string_view body);

// The offer when the manifest is readable and names a version newer than
// `running`: the download that fits `os` and `arch` (with "?src=updater"
// appended), or `page` with no digest when none fits.
std::optional<UpdateInfo> choose_artifact(std::string_view body, std::string_view running, std::string_view os,
                                          std::string_view arch, std::string_view page);

// What a manifest may come from: an https address, or an http one to a
// loopback host (127.0.0.0/8, ::1, localhost) for tests; the host is what
// follows any user part. A program to install never comes over http.
bool is_https_or_loopback(std::string_view url);

struct UpdateTiming {
  std::chrono::milliseconds first_wait = std::chrono::seconds(3);
  std::chrono::milliseconds wake_period = std::chrono::seconds(3600);
  std::chrono::seconds check_after = std::chrono::seconds(86'399);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
};

// $HALLICOR_UPDATE_URL as it is when set, else
// <site>/downloads/{id}/latest/latest.json.
std::string manifest_url(const AppInfo& app);
// <site>/en/apps/{id}.
std::string page_url(const AppInfo& app);

// One check: nothing with DISABLE_UPDATE_CHECK set, without a record, for a
// manifest address that is neither https nor loopback http, without a
// response, or when the manifest offers nothing newer. The status of the
// response is not looked at.
boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update(const AppInfo* app, std::string manifest,
                                                                   std::string page,
                                                                   std::chrono::milliseconds timeout);

// The task: a check after the first wait, then one at the first hourly
// wake-up after a day has passed (or the clock went back). `offered` is told
// each newly found version once per run.
boost::asio::awaitable<void> run_update_check(std::function<void(UpdateInfo)> offered, UpdateTiming timing = {});

// The name the download is saved under: the last path segment, "update"
// when it is empty, starts with "." or holds ":" or "\\".
std::string file_name_from_url(std::string_view url);

// The maker's Ed25519 public key the build was made with; empty when the
// build has none (then nothing is installed in place).
std::string_view build_public_key();

// What an in-place install needs to know of this copy.
struct InstallTarget {
  std::filesystem::path executable;  // the copy to replace
  std::string public_key;            // 64 hex digits; empty: no key
};

// Whether a process running `exe` was started from the AppImage `image`
// whose runtime mounted it at `appdir`: both absolute, the image a regular
// file, `exe` inside `appdir`, and the last mount at `appdir` in the mount
// table (the format of /proc/self/mountinfo) a FUSE mount whose source is
// the image.
bool started_from_image(std::string_view image, std::string_view appdir, const std::filesystem::path& exe,
                        const std::filesystem::path& mount_table);

// The running copy with the build's key: the AppImage it was started from
// ($APPIMAGE, when started_from_image holds for it, $APPDIR and the target of
// `self_link`), else the running executable (the target of `self_link`).
// Another program's image named in an inherited $APPIMAGE is never this copy:
// with $APPIMAGE set, the running executable counts only when it lies outside
// an absolute $APPDIR. Nothing (no copy to replace) for one inside it that
// the image is not mounted at, such as a copy the image's runtime extracted,
// and nothing when $APPDIR is not set.
std::optional<InstallTarget> this_copy(const std::filesystem::path& self_link = "/proc/self/exe",
                                       const std::filesystem::path& mount_table = "/proc/self/mountinfo");

// The executable when the artifact at `url` can replace it: a single-file
// program (".AppImage", any letter case) for a copy the user owns and may
// replace (a regular file in a folder, both owned by the user and writable).
std::optional<std::filesystem::path> installer_plan(std::string_view url, const std::filesystem::path& executable);

// A safe web address beginning with "https://" (any letter case): the only
// kind a program to install is fetched from.
bool is_https_artifact_url(std::string_view url);

// A published digest, a safe https address,
// a signing key to check the download against, and a plan for the address.
bool can_install_in_place(const UpdateInfo& offer, const InstallTarget& target);
bool can_install_in_place(const UpdateInfo& offer);

}  // namespace omnera::update_check
