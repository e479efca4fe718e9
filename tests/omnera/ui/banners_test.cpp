/*
 * Drives the Banners component in a headless host and compares the HTML it renders, with fake
 * services in place of the library's in all but the last test. Mounting starts the services, which
 * store the cells they are given in the Fake behind `g` and end; a test then sets those cells as a
 * running service would, polls the host so the change is rendered, and clicks buttons whose
 * effects are logged as text. So `g` must point at a live Fake before the mount, and a cell can be
 * set only once its service has started.
 */
#include "omnera/ui/banners.hpp"

#include <stdlib.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "omnera/app.hpp"
#include "platform/ui/headless.hpp"

namespace omnera::ui::banners {
namespace {

namespace ui = platform::ui;
using ui::el;
using update_check::UpdateInfo;
using namespace std::chrono_literals;

// Services of the test's: they hand the banners' cells to the test, which
// then plays the update check, the notice fetch and the telemetry task.
struct Fake {
  // One line of text per service call, in call order; the tests compare the wording exactly, so a
  // changed format string below needs the expectations changed too.
  std::vector<std::string> calls;
  // Empty until the service that receives the cell has started, so `->set` is valid only after a
  // mount.
  std::optional<OfferCell> offer;
  std::optional<ui::Signal<bool>> installable;
  std::optional<NoticeCell> notice;
  std::optional<ui::Signal<bool>> show_consent;
  // These two are handed over by run_install alone, so they stay empty until an install button has
  // been clicked.
  std::optional<ProgressCell> progress;
  std::optional<FailureCell> install_failure;
  // What take_update_failure answers; it is asked while the banners start, so a test sets it
  // before mounting.
  std::optional<std::string> left_failure;
  std::vector<std::string> opened;
};
// The service lambdas capture nothing and reach the test's Fake through this pointer. Tests that
// mount several hosts point it at a new Fake each time, and SetUp points it back at the fixture's.
Fake* g = nullptr;

BannerServices fake_services() {
  return {
      .run_update_check = [](OfferCell offer, ui::Signal<bool> installable, VersionCallback offered,
                             bool telemetry) -> ui::Task {
        // Logs only whether a callback was passed on; the fake never calls it.
        g->calls.push_back(fmt::format("update check (callback {}, telemetry {})", bool(offered), telemetry));
        g->offer = offer;
        g->installable = installable;
        co_return;
      },
      .run_notice_check = [](NoticeCell notice) -> ui::Task {
        g->calls.push_back("notice check");
        g->notice = notice;
        co_return;
      },
      .run_telemetry = [](ui::Signal<bool> show, bool telemetry) -> ui::Task {
        g->calls.push_back(fmt::format("telemetry ({})", telemetry));
        g->show_consent = show;
        co_return;
      },
      .run_install = [](UpdateInfo offer, ProgressCell progress, FailureCell failure) -> ui::Task {
        g->calls.push_back("install " + offer.version);
        g->progress = progress;
        g->install_failure = failure;
        co_return;
      },
      .take_update_failure =
          [] {
            g->calls.push_back("take update failure");
            return g->left_failure;
          },
      .set_consent = [](bool answer) { g->calls.push_back(fmt::format("consent {}", answer)); },
      .mark_informed = [] { g->calls.push_back("informed"); },
      .dismiss_notice = [](const std::string& id) { g->calls.push_back("dismiss " + id); },
      .track = [](UpdateEvent event) {
        // The variant holds one alternative at a time, so at most one of these two lines logs;
        // another kind of event would leave no entry.
        if (auto* clicked = std::get_if<UpdateClicked>(&event)) g->calls.push_back("track clicked " + clicked->version);
        if (auto* offered = std::get_if<UpdateOffered>(&event)) g->calls.push_back("track offered " + offered->version);
      },
      .open_url =
          [](std::string_view url) {
            g->opened.emplace_back(url);
            return true;
          },
  };
}

const UpdateInfo OFFER{.version = "0.1.49", .tag = "v0.1.49", .url = "https://example.com/tolvane-0.1.49.tar.gz?src=updater", .sha256 = ""};

// The expected markup is compared as whole strings, so the order of attributes and the exact title
// texts count.
const std::string CLOSE =
    "<button class=\"omnera-banner-close\" title=\"Hide until the next launch\" aria-label=\"Hide the update notice\">×</button>";
const std::string DOWNLOAD = "<button class=\"omnera-banner-link\">Download</button>";
const std::string INSTALL =
    "<button class=\"omnera-banner-link\" title=\"Download 0.1.49, check it, install it in place of this version and "
    "restart Tolvane\">Install &amp; restart</button>";

// Builds the expected banner around the bold version. The arguments are put in as they are, so
// they must already be in the form the HTML shows; empty `buttons` means that the banner must have
// none.
std::string update_banner(std::string before, std::string after, std::string buttons) {
  return "<div class=\"omnera-banner\" role=\"status\"><span class=\"omnera-banner-text\">" + before +
         "<strong>0.1.49</strong>" + after + "</span>" + buttons + "</div>";
}

class BannersTest : public ::testing::Test {
 protected:
  // Registers the application before anything is mounted, since the expected texts carry its name
  // and its version 0.1.48 ("you have 0.1.48").
  void SetUp() override {
    init({.id = "tolvane", .name = "Tolvane", .version = "0.1.48", .telemetry_id = "pellinor"});
    g = &fake;
  }
  // The services passed as a context take the place of the library's; the poll lets the first
  // rendering settle before a test looks at it.
  void mount(BannersProps props) {
    host.mount(ui::component(Banners, std::move(props)), ui::Contexts().add(fake_services()));
    host.poll();
  }
  // The HTML of the column with its own wrapper, which column_of() adds to the expected side. The
  // consent question is rendered after this element and so is not part of it.
  std::string column() const { return host.html(host.find(".omnera-banners")); }
  std::string column_of(const std::string& inner) const { return "<div class=\"omnera-banners\">" + inner + "</div>"; }

  // Declared before the host and therefore destroyed after it: a service called while the host
  // goes still finds its Fake.
  Fake fake;
  ui::HeadlessHost host;
};

TEST_F(BannersTest, StartsTheServicesOnceInOrderWithItsSettings) {
  mount({.on_update_offered = VersionCallback([](std::string) {}), .with_telemetry = true});
  fake.offer->set(OFFER);  // renders again; nothing starts twice
  host.poll();
  // The whole list is compared, so a second start after the new rendering would show as an extra
  // entry. The failure left by the last run is taken before the update check starts.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"take update failure", "update check (callback true, telemetry true)",
                                                  "notice check", "telemetry (true)"}));
}

TEST_F(BannersTest, TheUpdateBannerFollowsTheOfferAndTheInstall) {
  struct Case {
    const char* what;
    bool installable;
    std::optional<InstallProgress> progress;
    std::optional<std::string> failure;
    std::string banner;
  };
  // Progress wins over everything: "checking" shows although the failure "old" is set, and
  // "downloading nothing yet" shows although nothing is installable. Without progress a failure
  // replaces the offer's text, and `installable` picks the button. Sizes count a million bytes as
  // one MB with one decimal, so 12'345'678 reads 12.3 MB; units of 1024 * 1024 would give 11.8.
  const Case cases[] = {
      {"offer", false, {}, {}, update_banner("Tolvane ", " is available (you have 0.1.48).", DOWNLOAD + CLOSE)},
      {"installable", true, {}, {}, update_banner("Tolvane ", " is available (you have 0.1.48).", INSTALL + CLOSE)},
      {"downloading", true, InstallProgress::downloading(12'345'678), {},
       update_banner("Downloading Tolvane ", "… 12.3 MB", "")},
      {"downloading nothing yet", false, InstallProgress::downloading(0), {},
       update_banner("Downloading Tolvane ", "… 0.0 MB", "")},
      {"checking", true, InstallProgress::checking(), "old", update_banner("Checking the download of Tolvane ", "…", "")},
      {"installing", true, InstallProgress::installing(), {},
       update_banner("Installing Tolvane ", ": it restarts in a moment.", "")},
      {"failed", true, {}, "the download's checksum didn't match",
       update_banner("Couldn't install Tolvane ", ": the download's checksum didn't match.", INSTALL + CLOSE)},
  };
  mount({.with_telemetry = true});
  EXPECT_EQ(column(), column_of("")) << "nothing until an offer";
  // The install cells are the banners' own: an install hands them over.
  fake.installable->set(true);
  // Installable is set first, so that the link clicked below is the install button: only that one
  // makes run_install hand over its cells.
  fake.offer->set(OFFER);
  host.poll();
  host.click(".omnera-banner-link");
  ASSERT_TRUE(fake.progress && fake.install_failure);
  // All rows share one mount. Each one sets all three cells, empty ones included, so nothing
  // carries over from the row before.
  for (const auto& c : cases) {
    fake.installable->set(c.installable);
    fake.progress->set(c.progress);
    fake.install_failure->set(c.failure);
    host.poll();
    EXPECT_EQ(column(), column_of(c.banner)) << c.what;
  }
}

TEST_F(BannersTest, AFailureLeftByTheLastRunWaitsForAnOffer) {
  fake.left_failure = "the update didn't finish after the app quit";
  mount({.with_telemetry = true});
  // Without an offer there is no version to name, so the failure alone shows no banner.
  EXPECT_EQ(column(), column_of(""));
  fake.offer->set(OFFER);
  host.poll();
  // `installable` was never set here, which is why the failure comes with the download button and
  // not the install one.
  EXPECT_EQ(column(), column_of(update_banner("Couldn't install Tolvane ",
                                              ": the update didn't finish after the app quit.", DOWNLOAD + CLOSE)));
}

TEST_F(BannersTest, InstallReportsTheClickClearsTheFailureShowsTheDownloadAndStartsTheInstall) {
  fake.left_failure = "earlier";
  mount({.with_telemetry = true});
  fake.installable->set(true);
  fake.offer->set(OFFER);
  host.poll();
  // Drops the entries from the start, leaving only what the click causes.
  fake.calls.clear();
  host.click(".omnera-banner-link");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"track clicked 0.1.49", "install 0.1.49"}));
  // The fake install sets no progress and nothing is polled in between: the click itself must put
  // the banner at 0 bytes, which also takes the button away before a second click can start
  // another install.
  EXPECT_EQ(column(), column_of(update_banner("Downloading Tolvane ", "… 0.0 MB", ""))) << "no button while it runs";
  // Checked on the cell because the banner can't show it: progress hides a failure, so "earlier"
  // could still be there and come back later.
  EXPECT_EQ(fake.install_failure->peek(), std::nullopt);

  // A failed attempt brings the buttons back, and another attempt may start.
  fake.install_failure->set("no space left");
  // Ends the attempt. The failure set above stays hidden for as long as there is progress.
  fake.progress->set(std::nullopt);
  host.poll();
  EXPECT_EQ(column(), column_of(update_banner("Couldn't install Tolvane ", ": no space left.", INSTALL + CLOSE)));
  host.click(".omnera-banner-link");
  EXPECT_EQ(fake.calls.back(), "install 0.1.49");
}

TEST_F(BannersTest, DownloadReportsTheClickToWhoeverAsksThenOpensTheAddress) {
  struct Case {
    const char* what;
    bool with_callback;
    bool with_telemetry;
    std::vector<std::string> calls;
  };
  // A callback takes the place of the telemetry event, so no row expects both. With neither,
  // nothing is logged, but the address must still be opened.
  const Case cases[] = {
      {"telemetry", false, true, {"track clicked 0.1.49"}},
      {"callback instead", true, true, {"callback 0.1.49"}},
      {"callback without telemetry", true, false, {"callback 0.1.49"}},
      {"neither", false, false, {}},
  };
  for (const auto& c : cases) {
    // Each row gets its own Fake and host. `g` is moved before the mount because the services
    // write to it as they start, and `local` stands before `fresh` so that it outlives the host.
    Fake local;
    g = &local;
    ui::HeadlessHost fresh;
    BannersProps props{.with_telemetry = c.with_telemetry};
    // Logs to the same list as `track`, so a click reported both ways would show up as two
    // entries.
    if (c.with_callback) props.on_update_clicked = VersionCallback([](std::string v) { g->calls.push_back("callback " + v); });
    fresh.mount(ui::component(Banners, props), ui::Contexts().add(fake_services()));
    local.offer->set(OFFER);
    fresh.poll();
    local.calls.clear();
    fresh.click(".omnera-banner-link");
    EXPECT_EQ(local.calls, c.calls) << c.what;
    // Checked in every row; the address must arrive whole, with its "?src=updater".
    EXPECT_EQ(local.opened, (std::vector<std::string>{OFFER.url})) << c.what;
  }
}

TEST_F(BannersTest, TheCloseButtonHidesTheOffer) {
  mount({});
  fake.offer->set(OFFER);
  host.poll();
  host.click(".omnera-banner-close");
  EXPECT_EQ(column(), column_of(""));
  // Hiding must not count as following the link.
  EXPECT_TRUE(fake.opened.empty());
}

TEST_F(BannersTest, TheBannersAfterAnOfferAndTheAppsOwnKeepTheirNodesWhileItComesAndGoes) {
  mount({.children = el("div").cls("mine").text("own banner")});
  fake.notice->set(notice::Notice{.id = "n1", .text = "News", .url = "https://example.com/news"});
  host.poll();
  // Node ids are compared rather than HTML, because a node that was removed and built again would
  // have the same HTML. find() gives 0 when nothing matches, hence the assertion below.
  const ui::NodeId notice = host.find(".omnera-notice");
  const ui::NodeId mine = host.find(".mine");
  ASSERT_TRUE(notice && mine);
  // The offer comes, goes and comes back, since putting a banner in front of the others and taking
  // it away can each disturb them.
  for (const bool offered : {true, false, true}) {
    if (offered)
      fake.offer->set(OFFER);
    else
      fake.offer->set(std::nullopt);
    host.poll();
    // The notice carries the class omnera-banner too, so it counts as one even when there is no
    // offer.
    EXPECT_EQ(host.find_all(".omnera-banner").size(), offered ? 2u : 1u);
    EXPECT_EQ(host.find(".omnera-notice"), notice);
    EXPECT_EQ(host.find(".mine"), mine);
  }
}

TEST_F(BannersTest, TheNoticeShowsItsLinkOnlyWithAnAddressAndGoesWhenDismissed) {
  const std::string close =
      "<button class=\"omnera-banner-close\" title=\"Don't show this message again\" aria-label=\"Dismiss the "
      "message\">×</button>";
  struct Case {
    const char* what;
    notice::Notice notice;
    std::string link;
  };
  // "<soon>" must come out escaped, as text and not as a tag. An address without a label gets the
  // label "Open". The clicks after the loop act on the last row, so that row has to keep an
  // address.
  const Case cases[] = {
      {"no address", {.id = "n1", .text = "Tolvane 0.2 is out <soon>"}, ""},
      {"address, no label",
       {.id = "n2", .text = "News", .url = "https://example.com/news"},
       "<button class=\"omnera-banner-link\">Open</button>"},
      {"address and label",
       {.id = "n3", .text = "News", .link_text = "Read more", .url = "https://example.com/news"},
       "<button class=\"omnera-banner-link\">Read more</button>"},
  };
  mount({.children = el("div").cls("mine").text("own banner")});
  // Each notice replaces the one before in the same mount, and the application's own banner must
  // stay behind it every time.
  for (const auto& c : cases) {
    fake.notice->set(c.notice);
    host.poll();
    EXPECT_EQ(column(), column_of("<div class=\"omnera-banner omnera-notice\" role=\"status\"><span "
                                  "class=\"omnera-banner-text\">" +
                                  ui::escape_text(c.notice.text) + "</span>" + c.link + close +
                                  "</div><div class=\"mine\">own banner</div>"))
        << c.what;
  }
  host.click(".omnera-notice .omnera-banner-link");
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"https://example.com/news"}));
  EXPECT_NE(host.find(".omnera-notice"), 0u) << "the link leaves the notice in place";
  host.click(".omnera-notice .omnera-banner-close");
  // The id must be that of the notice on show, n3, not of one shown earlier.
  EXPECT_EQ(fake.calls.back(), "dismiss n3");
  EXPECT_EQ(column(), column_of("<div class=\"mine\">own banner</div>"));
}

TEST_F(BannersTest, TheConsentQuestionIsRecordedAsShownAndGoesWithEitherAnswer) {
  const std::string question =
      "<div class=\"omnera-banner omnera-consent\" role=\"status\"><span class=\"omnera-banner-text\"><strong>Tolvane "
      "shares anonymous usage statistics. </strong>Whether it is installed and opened, and its version and operating "
      "system — never your files, data, accounts or anything you type.</span><button "
      "class=\"omnera-banner-link\">OK</button><button class=\"omnera-banner-link\">Turn off</button></div>";
  // Once per answer, each with a fresh host, because an answer removes the question.
  for (bool accept : {true, false}) {
    Fake local;
    g = &local;
    ui::HeadlessHost fresh;
    fresh.mount(ui::component(Banners, BannersProps{.with_telemetry = true}), ui::Contexts().add(fake_services()));
    fresh.poll();
    EXPECT_EQ(fresh.find(".omnera-consent"), 0u);
    local.show_consent->set(true);
    fresh.poll();
    auto html = fresh.html();
    // The "</div>" in front closes the column, so this also proves that the question stands
    // outside it and comes last.
    EXPECT_TRUE(html.ends_with("</div>" + question)) << "after the column: " << html;
    EXPECT_EQ(std::count(local.calls.begin(), local.calls.end(), "informed"), 1);
    // The buttons are found by position: 0 is "OK", 1 is "Turn off".
    fresh.click(fresh.find_all(".omnera-consent button")[accept ? 0 : 1]);
    EXPECT_EQ(fresh.find(".omnera-consent"), 0u);
    EXPECT_EQ(local.calls.back(), fmt::format("consent {}", accept));
    // Still one: showing the question records it, and answering must not do so again.
    EXPECT_EQ(std::count(local.calls.begin(), local.calls.end(), "informed"), 1);
  }
}

TEST(BannersWithTheLibrarysServices, ShowNothingWhileTheServicesFindNothing) {
  // Switched off through the environment, the library's services find
  // nothing to offer and ask nothing.
  ::setenv("DISABLE_UPDATE_CHECK", "1", 1);
  // No context is passed, so the banners use the library's own services. They start with the
  // mount, which is why the variable is set before it.
  ui::HeadlessHost host;
  host.mount(ui::component(Banners, BannersProps{.with_telemetry = true}));
  // Gives the services time to do something; checked at once, an empty column would prove little.
  host.run_for(50ms);
  EXPECT_EQ(host.html(host.find(".omnera-banners")), "<div class=\"omnera-banners\"></div>");
  EXPECT_EQ(host.find(".omnera-consent"), 0u);
  ::unsetenv("DISABLE_UPDATE_CHECK");
}

}  // namespace
}  // namespace omnera::ui::banners
