/*
 * Draws the update offer, the notice and the consent question from six signal cells, and starts
 * the three background tasks that fill them. The render reads the cells with get(); click handlers
 * look at them again with peek() and write them back, so a changed cell is what moves the display
 * on. An in-place install marks progress first and is then spawned, reporting through the same
 * progress and failure cells. Calls to the services and the link opener go through one
 * BannerServices table, which is kept between renders because tasks and handlers hold references
 * to it.
 */
#include "omnera/ui/banners.hpp"

#include <utility>

#include <fmt/format.h>

#include "omnera/app.hpp"
#include "omnera/ui/open_url.hpp"

namespace omnera::ui::banners {

namespace ui = platform::ui;
using ui::el;

namespace {

// The strip spans the full width but has pointer-events:none, and each banner turns them on again,
// so clicks beside the banners still reach the page below. The consent rule stands last because
// its upward shadow has to win over the downward one of .omnera-banner, which has the same
// specificity.
constexpr std::string_view STYLE = R"CSS(
.omnera-banners{position:fixed;top:var(--omnera-header-h,44px);left:0;right:0;z-index:999;display:flex;
  flex-direction:column;pointer-events:none}
.omnera-banner{display:flex;flex-direction:row;align-items:center;gap:14px;padding:8px 16px;
  background:var(--omnera-accent,#6ea8fe);color:#fff;
  font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;font-size:13px;line-height:1.4;
  box-shadow:0 2px 6px rgba(0, 0, 0, 0.25);pointer-events:auto}
.omnera-banner + .omnera-banner{border-top:1px solid rgba(255, 255, 255, 0.25)}
.omnera-banner-text{flex:1;min-width:0}
.omnera-banner-text strong{font-weight:700}
.omnera-banner-link{flex-shrink:0;padding:4px 10px;margin:0;border:1px solid rgba(255, 255, 255, 0.45);border-radius:5px;
  background:transparent;color:#fff;font:inherit;font-weight:600;white-space:nowrap;cursor:pointer}
.omnera-banner-link:hover{background:rgba(255, 255, 255, 0.15)}
.omnera-banner-close{flex-shrink:0;padding:0 4px;margin:0;border:0;background:transparent;color:#fff;font-size:20px;
  line-height:1;opacity:0.7;cursor:pointer}
.omnera-banner-close:hover{opacity:1}
.omnera-consent{position:fixed;bottom:0;left:0;right:0;z-index:999;box-shadow:0 -2px 6px rgba(0, 0, 0, 0.25)}
)CSS";

// Handles to the component's state, copied by value into tasks and handlers. A write through a
// copy reaches the cell the render reads.
struct Cells {
  OfferCell offer;
  ui::Signal<bool> installable;
  ProgressCell progress;
  FailureCell install_failure;
  NoticeCell notice;
  ui::Signal<bool> show_consent;
};

std::string text_of(std::string_view s) { return std::string(s); }

// The words around the offered version, by the state of the install.
std::pair<std::string, std::string> update_words(const Cells& cells, std::string_view name, std::string_view running) {
  // Progress is tested before failure. As run_install sets the failure before it clears the
  // progress, the text goes straight from a stage to the failure, without showing the plain offer
  // in between.
  if (const auto& progress = cells.progress.get()) {
    switch (progress->stage) {
      case InstallProgress::Stage::Downloading:
        // Decimal megabytes with one digit: 12,345,678 bytes read "12.3 MB", and the starting
        // value 0 reads "0.0 MB".
        return {fmt::format("Downloading {} ", name),
                fmt::format("… {:.1f} MB", static_cast<double>(progress->bytes) / 1'000'000.0)};
      case InstallProgress::Stage::Checking:
        return {fmt::format("Checking the download of {} ", name), "…"};
      case InstallProgress::Stage::Installing:
        return {fmt::format("Installing {} ", name), ": it restarts in a moment."};
    }
  }
  // A failure stays in the text until the next install attempt clears it. One left by the previous
  // run becomes visible only once there is an offer, since these words are asked for only inside
  // the offer banner.
  if (const auto& failure = cells.install_failure.get())
    return {fmt::format("Couldn't install {} ", name), fmt::format(": {}.", *failure)};
  // The caller puts the offered version between the two halves: name "App", running "1.0" and
  // offer "1.1" give "App 1.1 is available (you have 1.0)."
  return {fmt::format("{} ", name), fmt::format(" is available (you have {}).", running)};
}

}  // namespace

// The functions are qualified because the table's members have the same names, and inside this
// member function an unqualified name would find the member. The designated initializers must
// follow the declaration order of the struct.
BannerServices BannerServices::library() {
  return {
      .run_update_check = banners::run_update_check,
      .run_notice_check = banners::run_notice_check,
      .run_telemetry = banners::run_telemetry,
      .run_install = banners::run_install,
      .take_update_failure = banners::take_update_failure,
      .set_consent = banners::set_consent,
      .mark_informed = banners::mark_informed,
      .dismiss_notice = banners::dismiss_notice,
      .track = banners::track,
      .open_url = [](std::string_view url) { return omnera::ui::open_url(url); },
  };
}

// The hooks are called unconditionally and in a fixed order before the branching on cell values
// starts; keep new ones up here too.
ui::Element Banners(const BannersProps& props) {
  // Kept by use_once so that the references captured below outlive this call. A table from the
  // context replaces the library's as a whole, without merging: an entry left empty there throws
  // std::bad_function_call when it is called.
  const BannerServices& services = ui::use_once([] {
    const BannerServices* given = ui::try_use_context<BannerServices>();
    return given ? *given : BannerServices::library();
  });
  // The failure cell gets a function rather than a value: take_update_failure deletes the record
  // it reads, so it must not be evaluated again with each render.
  const Cells cells{
      .offer = ui::use_signal(std::optional<update_check::UpdateInfo>()),
      .installable = ui::use_signal(false),
      .progress = ui::use_signal(std::optional<InstallProgress>()),
      .install_failure = ui::use_signal_with([&] { return services.take_update_failure(); }),
      .notice = ui::use_signal(std::optional<notice::Notice>()),
      .show_consent = ui::use_signal(false),
  };
  // A missing prop becomes an empty callback, which is how run_update_check recognises that none
  // was given.
  const auto offered = props.on_update_offered.value_or(VersionCallback());
  const bool with_telemetry = props.with_telemetry;
  ui::use_task([&services, cells, offered, with_telemetry] {
    return services.run_update_check(cells.offer, cells.installable, offered, with_telemetry);
  });
  ui::use_task([&services, cells] { return services.run_notice_check(cells.notice); });
  ui::use_task([&services, cells, with_telemetry] { return services.run_telemetry(cells.show_consent, with_telemetry); });
  // Records that the question was shown, not that it was answered. When an answer sets the cell
  // back to false, the condition fails and nothing is marked.
  ui::use_effect([&services, show = cells.show_consent] {
    if (show.get()) services.mark_informed();
  });
  auto spawn = ui::use_spawner();

  const AppInfo* app = app_info();
  const std::string name = app ? text_of(app->name) : std::string();
  const std::string running = app ? text_of(app->version) : std::string();

  // The click is reported before the handler does anything else.
  auto report_click = [&services, clicked = props.on_update_clicked.value_or(VersionCallback()),
                       with_telemetry](const std::string& version) {
    // The application's callback takes the place of the telemetry event even when telemetry is on.
    // With neither, the click goes unrecorded.
    if (clicked)
      clicked(version);
    else if (with_telemetry)
      services.track(UpdateClicked{version});
  };

  auto column = el("div").cls("omnera-banners");
  const auto& offer = cells.offer.get();
  column.add_if(offer.has_value(), [&] {
    auto [before, after] = update_words(cells, name, running);
    auto banner = el("div").cls("omnera-banner").attr("role", "status");
    banner.add(el("span").cls("omnera-banner-text").text(before).add(el("strong").text(offer->version)).text(after));
    // While an install is under way the banner has no buttons at all, so it can be neither started
    // again nor hidden.
    banner.add_if(!cells.progress.get(), [&] {
      auto actions = ui::fragment({});
      if (cells.installable.get()) {
        actions.add(el("button")
                       .cls("omnera-banner-link")
                       .title(fmt::format("Download {}, check it, install it in place of this version and restart {}",
                                          offer->version, name))
                       .text("Install & restart")
                       .on_click([&services, cells, spawn, report_click] {
                         // Looks at the cells as they are at the click, not as they were drawn. A
                         // second click that arrives before the buttons are gone finds progress
                         // set and does nothing.
                         const auto& current = cells.offer.peek();
                         if (!current || cells.progress.peek()) return;
                         // `current` refers into the cell, and report_click may run application
                         // code that changes the offer. The copy keeps version and address steady
                         // for the report and for the task.
                         update_check::UpdateInfo copy = *current;
                         report_click(copy.version);
                         // The old failure goes first, so that it can't reappear when progress is
                         // cleared. Progress is set before the spawn, which closes the door to a
                         // second click even if the task has not run yet.
                         cells.install_failure.set(std::nullopt);
                         cells.progress.set(InstallProgress::downloading(0));
                         spawn([&services, copy, cells] {
                           return services.run_install(copy, cells.progress, cells.install_failure);
                         });
                       }));
      } else {
        // Without in-place install the page of the offer is opened instead. No progress is set, so
        // the banner and its buttons stay.
        actions.add(el("button").cls("omnera-banner-link").text("Download").on_click([&services, cells, report_click] {
          const auto& current = cells.offer.peek();
          if (!current) return;
          update_check::UpdateInfo copy = *current;
          report_click(copy.version);
          services.open_url(copy.url);
        }));
      }
      // Hiding only empties the cell and stores nothing; a version found later by the update check
      // fills it again and brings the banner back.
      return std::move(actions).add(el("button")
                                        .cls("omnera-banner-close")
                                        .title("Hide until the next launch")
                                        .attr("aria-label", "Hide the update notice")
                                        .text("×")
                                        .on_click([offer = cells.offer] { offer.set(std::nullopt); }));
    });
    return banner;
  });
  const auto& notice = cells.notice.get();
  column.add_if(notice.has_value(), [&] {
    auto banner = el("div").cls("omnera-banner omnera-notice").attr("role", "status");
    banner.add(el("span").cls("omnera-banner-text").text(notice->text));
    banner.add_if(notice->url.has_value(), [&] {
      // The address is copied into the handler, as the notice it comes from goes away when the
      // cell is cleared. Without a link text the button reads "Open".
      return el("button")
          .cls("omnera-banner-link")
          .text(notice->link_text.value_or("Open"))
          .on_click([&services, url = *notice->url] { services.open_url(url); });
    });
    banner.add(el("button")
                   .cls("omnera-banner-close")
                   .title("Don't show this message again")
                   .attr("aria-label", "Dismiss the message")
                   .text("×")
                   .on_click([&services, cells, id = notice->id] {
                     // Unlike hiding an offer, this passes the id to the service, which is what
                     // lets the dismissal be remembered. The handler owns its copy of the id, so
                     // emptying the cell doesn't affect it.
                     services.dismiss_notice(id);
                     cells.notice.set(std::nullopt);
                   }));
    return banner;
  });
  column.add(props.children);

  // The consent question is added to the fragment, not to the column, as it belongs to the bottom
  // edge and not to the strip.
  auto out = ui::fragment({el("style").raw(std::string(STYLE)), std::move(column)});
  out.add_if(cells.show_consent.get(), [&] {
    // Makes one handler per button: answer(true) for "OK", answer(false) for "Turn off". The
    // handlers copy the signal and the answer, so they don't depend on this local lambda. The
    // service hears the answer before the question disappears.
    auto answer = [&services, show = cells.show_consent](bool consent) {
      return [&services, show, consent] {
        services.set_consent(consent);
        show.set(false);
      };
    };
    return el("div")
        .cls("omnera-banner omnera-consent")
        .attr("role", "status")
        .add(el("span")
                 .cls("omnera-banner-text")
                 .add(el("strong").text(fmt::format("{} shares anonymous usage statistics. ", name)))
                 .text("Whether it is installed and opened, and its version and operating system — never "
                       "your files, data, accounts or anything you type."))
        .add(el("button").cls("omnera-banner-link").text("OK").on_click(answer(true)))
        .add(el("button").cls("omnera-banner-link").text("Turn off").on_click(answer(false)));
  });
  return out;
}

}  // namespace omnera::ui::banners
