// The strip of messages under the bars: an offer of a newer version (which
// becomes the progress or the failure of an in-place install), one notice
// from the maker's site, and the question whether anonymous usage
// statistics may be shared. The banners float over the top of the page at
// --omnera-header-h; the consent question sits at the bottom edge. On its
// first render the component starts the library's background services,
// which live as long as it does and fill its cells.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "omnera/ui/banner_services.hpp"
#include "platform/ui/element.hpp"

namespace omnera::ui::banners {

struct BannersProps {
  platform::ui::Element children = {};                   // the caller's own banners, after the notice
  std::optional<VersionCallback> on_update_offered = {};  // instead of recording UpdateOffered
  std::optional<VersionCallback> on_update_clicked = {};  // instead of recording UpdateClicked
  bool with_telemetry = false;  // the consent question and the update events; off: neither

  bool operator==(const BannersProps&) const = default;
};

platform::ui::Element Banners(const BannersProps& props);

// Everything the banners call outside themselves. The component takes the
// table from the context when one is provided (tests do), else the services
// of banner_services.hpp and the library's link opener.
struct BannerServices {
  std::function<platform::ui::Task(OfferCell, platform::ui::Signal<bool>, VersionCallback, bool)> run_update_check;
  std::function<platform::ui::Task(NoticeCell)> run_notice_check;
  std::function<platform::ui::Task(platform::ui::Signal<bool>, bool)> run_telemetry;
  std::function<platform::ui::Task(update_check::UpdateInfo, ProgressCell, FailureCell)> run_install;
  std::function<std::optional<std::string>()> take_update_failure;
  std::function<void(bool)> set_consent;
  std::function<void()> mark_informed;
  std::function<void(const std::string&)> dismiss_notice;
  std::function<void(UpdateEvent)> track;
  std::function<bool(std::string_view)> open_url;

  static BannerServices library();
};

}  // namespace omnera::ui::banners
