// The banners' services before the real ones exist: nothing to offer, no
// notice, no consent question, nothing recorded. The real services replace
// this file.
#include "omnera/ui/banner_services.hpp"

namespace omnera::ui::banners {

platform::ui::Task run_update_check(OfferCell, platform::ui::Signal<bool>, VersionCallback, bool) { co_return; }

platform::ui::Task run_notice_check(NoticeCell) { co_return; }

platform::ui::Task run_telemetry(platform::ui::Signal<bool>, bool) { co_return; }

// Never started: nothing here is installable in place. Should it be, the
// banner goes back to its offer rather than showing a download for ever.
platform::ui::Task run_install(update_check::UpdateInfo, ProgressCell progress, FailureCell) {
  progress.set(std::nullopt);
  co_return;
}

std::optional<std::string> take_update_failure() { return std::nullopt; }

bool can_install_in_place(const update_check::UpdateInfo&) { return false; }

void set_consent(bool) {}

void mark_informed() {}

void dismiss_notice(const std::string&) {}

void track(UpdateEvent) {}

}  // namespace omnera::ui::banners
