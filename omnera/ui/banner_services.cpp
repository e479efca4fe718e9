// The banners' services: each operation hands its work to the library module
// that owns it and writes the results into the banners' cells. The tasks run
// on the UI thread, so the cells are written where they live.
#include "omnera/ui/banner_services.hpp"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "omnera/notice.hpp"
#include "omnera/self_update.hpp"
#include "omnera/telemetry/ping.hpp"
#include "omnera/telemetry/queue.hpp"
#include "omnera/telemetry/state.hpp"
#include "omnera/update_check.hpp"

namespace omnera::ui::banners {

namespace {

// The new version must be able to take over the executable's place: the
// process ends at once, with its output flushed, without running the
// destructors of objects other threads still use.
void quit_for_update() {
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

platform::ui::Task run_update_check(OfferCell offer, platform::ui::Signal<bool> installable,
                                    VersionCallback on_update_offered, bool with_telemetry) {
  // Every argument of an awaited call is built in its own statement: g++ 12
  // destroys some temporaries of a co_await expression twice.
  std::function<void(update_check::UpdateInfo)> offered = [=](update_check::UpdateInfo info) {
    if (on_update_offered) {
      on_update_offered(info.version);
    } else if (with_telemetry) {
      telemetry::track(telemetry::UpdateOffered{info.version});
    }
    installable.set(update_check::can_install_in_place(info));
    offer.set(std::move(info));
  };
  auto task = update_check::run_update_check(std::move(offered));
  co_await std::move(task);
}

platform::ui::Task run_notice_check(NoticeCell notice) {
  std::function<void(std::optional<notice::Notice>)> deliver = [notice](std::optional<notice::Notice> found) {
    notice.set(std::move(found));
  };
  auto task = notice::run_notice_check(std::move(deliver));
  co_await std::move(task);
}

platform::ui::Task run_telemetry(platform::ui::Signal<bool> show_consent, bool with_telemetry) {
  std::function<void()> show = [show_consent] { show_consent.set(true); };
  auto task = telemetry::run_telemetry(std::move(show), with_telemetry);
  co_await std::move(task);
}

platform::ui::Task run_install(update_check::UpdateInfo offer, ProgressCell progress, FailureCell install_failure) {
  update_check::SelfUpdateOptions options;
  options.target = update_check::this_copy().value_or(update_check::InstallTarget{});
  std::function<void(std::optional<InstallProgress>)> show = [progress](std::optional<InstallProgress> stage) {
    if (progress.peek() != stage) progress.set(stage);  // a set always re-renders
  };
  std::function<void(std::string)> failed = [install_failure](std::string text) {
    install_failure.set(std::move(text));
  };
  auto task = update_check::run_install(std::move(offer), app_info(), std::move(options), std::move(show),
                                        std::move(failed), &quit_for_update);
  co_await std::move(task);
}

std::optional<std::string> take_update_failure() {
  // What an install ended mid-way (the window closed, the process killed)
  // left beside this copy goes now.
  if (auto copy = update_check::this_copy()) update_check::remove_stale_update_folders(copy->executable);
  return update_check::take_update_failure();
}

bool can_install_in_place(const update_check::UpdateInfo& offer) { return update_check::can_install_in_place(offer); }

void set_consent(bool answer) { telemetry::set_consent(answer); }

void mark_informed() { telemetry::mark_informed(); }

void dismiss_notice(const std::string& id) { notice::dismiss_notice(id); }

void track(UpdateEvent event) {
  if (auto* offered = std::get_if<UpdateOffered>(&event)) {
    telemetry::track(telemetry::UpdateOffered{std::move(offered->version)});
  } else if (auto* clicked = std::get_if<UpdateClicked>(&event)) {
    telemetry::track(telemetry::UpdateClicked{std::move(clicked->version)});
  }
}

}  // namespace omnera::ui::banners
