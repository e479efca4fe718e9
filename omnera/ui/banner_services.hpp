// What the banners need of the library's background services: the three
// tasks they start when first shown (update check, notice fetch, telemetry),
// the in-place install, and the operations behind their buttons. The tasks
// write the banners' own cells; everything runs on the UI thread.
//
// banner_services_stub.cpp defines all of it as services that find nothing
// to show; the real services replace that file (and only that file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "omnera/notice.hpp"
#include "omnera/update_check.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/task.hpp"

namespace omnera::ui::banners {

// The stage of an install under way.
struct InstallProgress {
  enum class Stage : std::uint8_t { Downloading, Checking, Installing };
  Stage stage = Stage::Downloading;
  std::uint64_t bytes = 0;  // received so far, while downloading

  static InstallProgress downloading(std::uint64_t bytes) { return {Stage::Downloading, bytes}; }
  static InstallProgress checking() { return {Stage::Checking, 0}; }
  static InstallProgress installing() { return {Stage::Installing, 0}; }
  bool operator==(const InstallProgress&) const = default;
};

// The telemetry events the banners record, each with the offered version.
struct UpdateOffered {
  std::string version;
  bool operator==(const UpdateOffered&) const = default;
};
struct UpdateClicked {
  std::string version;
  bool operator==(const UpdateClicked&) const = default;
};
using UpdateEvent = std::variant<UpdateOffered, UpdateClicked>;

using OfferCell = platform::ui::Signal<std::optional<update_check::UpdateInfo>>;
using ProgressCell = platform::ui::Signal<std::optional<InstallProgress>>;
using FailureCell = platform::ui::Signal<std::optional<std::string>>;
using NoticeCell = platform::ui::Signal<std::optional<notice::Notice>>;
using VersionCallback = platform::ui::Callback<void(std::string)>;  // empty: not given

// Checks for newer versions a few seconds after the start and then about
// daily; for each newly found version: `on_update_offered` when given, else
// UpdateOffered when `with_telemetry`; then `installable`, then `offer`. It
// never clears `offer`.
platform::ui::Task run_update_check(OfferCell offer, platform::ui::Signal<bool> installable,
                                    VersionCallback on_update_offered, bool with_telemetry);

// Once, a few seconds after the start: sets `notice` to the message picked
// for this application, if any.
platform::ui::Task run_notice_check(NoticeCell notice);

// Ends at once without `with_telemetry`; otherwise sets `show_consent` when
// the user has not answered the consent question (never clears it).
platform::ui::Task run_telemetry(platform::ui::Signal<bool> show_consent, bool with_telemetry);

// Downloads, checks and installs `offer`, copying the stage into `progress`;
// ends the process on success; on failure sets `install_failure`, then
// clears `progress`.
platform::ui::Task run_install(update_check::UpdateInfo offer, ProgressCell progress, FailureCell install_failure);

// Why the install of a newer version started by the previous run did not
// take; read once (the record is deleted).
std::optional<std::string> take_update_failure();

bool can_install_in_place(const update_check::UpdateInfo& offer);

void set_consent(bool answer);  // false also drops the queued events
void mark_informed();           // the consent question has been shown
void dismiss_notice(const std::string& id);
void track(UpdateEvent event);

}  // namespace omnera::ui::banners
