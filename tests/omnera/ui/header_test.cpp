/*
 * Tests the header and the toolbar by rendering them in a headless host and comparing the HTML and
 * the recorded button calls. Expected markup is put together from the gear, the optional MCP
 * button and the feedback link, whose texts depend on the application record. That record lasts
 * for the whole process, so the test of the unregistered state has to come before the fixture that
 * calls init(). The callbacks share g_calls, which the fixture empties before each of its tests.
 */
#include "omnera/ui/header.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "omnera/app.hpp"
#include "omnera/site.hpp"
#include "omnera/ui/style.hpp"
#include "platform/ui/headless.hpp"

namespace omnera::ui::header {
namespace {

namespace ui = platform::ui;
using ui::el;

std::vector<std::string> g_calls;

const ui::Callback<void()> on_settings = [] { g_calls.push_back("settings"); };
const ui::Callback<void()> on_mcp = [] { g_calls.push_back("mcp"); };

// The start of the gear button up to the end of its first path. The second path is left open here,
// and gear() checks what closes it.
const std::string GEAR =
    "<button class=\"omnera-btn omnera-icon\" title=\"Settings\" aria-label=\"Settings\">"
    "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 15a3 3 0 100-6 3 3 0 000 6z\"></path>";

std::string feedback_link(std::string_view name, std::string_view query) {
  // The query passes through the same attribute escaping as rendered HTML, so callers give it in
  // plain form with bare ampersands. An empty name leaves the title ending in a blank after
  // "makes".
  return "<a class=\"omnera-btn\" href=\"" + std::string(omnera::DEFAULT_SITE_URL) + "/en/contact?" +
         ui::escape_attribute(query) +
         "\" target=\"_blank\" title=\"Ideas, bugs, questions: send them to the person who makes " +
         std::string(name) + "\">Feedback</a>";
}

// The gear as rendered, after checking its frame (the cog's outline is ours
// to draw).
std::string gear(const ui::HeadlessHost& host) {
  std::string html = host.html(host.find(".omnera-icon"));
  EXPECT_EQ(html.rfind(GEAR, 0), 0u) << html;
  EXPECT_TRUE(html.ends_with("\"></path></svg></button>")) << html;
  // With the start and the end already matched, the count of two paths shows that just the cog's
  // outline lies between them.
  EXPECT_EQ(host.find_all(".omnera-icon path").size(), 2u);
  return html;
}

struct Rendered {
  ui::HeadlessHost host;
  // The host is a member, so the mounted header lives as long as this object; references to r.host
  // must not outlast it.
  explicit Rendered(HeaderProps props) { host.mount(ui::component(Header, std::move(props))); }
};

// Runs first: the record is registered once per process, by the tests after it.
TEST(Header, BeforeTheRecordTheTitlesNameNobodyAndFeedbackIsTheBareContactPage) {
  // A changed test order or a repeated run can register the record first, and then this state can
  // no longer be reached.
  if (app_info()) GTEST_SKIP() << "the record is already registered in this process";
  ::unsetenv("HALLICOR_SITE_URL");
  Rendered r({.on_settings = on_settings, .on_mcp = on_mcp});
  auto& host = r.host;
  auto mcp = host.find_all(".omnera-right button");
  // The feedback entry is a link, not a button, so the two matches are the gear at index 0 and MCP
  // at index 1.
  ASSERT_EQ(mcp.size(), 2u);
  // The two blanks after "Use" are what remains around an empty application name.
  EXPECT_EQ(host.attr(mcp[1], "title"), "Use  from Claude Desktop or Claude Code");
  EXPECT_EQ(host.html(host.find("a")), feedback_link("", "service=tools"));
}

class HeaderWithRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("HALLICOR_SITE_URL");
    // Each test of the fixture repeats this call with the same values, so any of them can run
    // first or alone.
    init({.id = "tolvane", .name = "Tolvane", .version = "0.1.48", .telemetry_id = "pellinor"});
    g_calls.clear();
  }
};

TEST_F(HeaderWithRecord, TheRightGroupHoldsTheGearTheOptionalMcpButtonAndFeedback) {
  const std::string mcp = "<button class=\"omnera-btn\" title=\"Use Tolvane from Claude Desktop or Claude Code\">MCP</button>";
  const std::string feedback = feedback_link("Tolvane", "service=tools&app=Tolvane&v=0.1.48");
  struct Case {
    const char* what;
    HeaderProps props;
    std::string right;  // the group's HTML after the gear, if any
  };
  // A handler in on_mcp brings the MCP button, while an element in settings_button takes the
  // gear's place at the front of the group.
  const Case cases[] = {
      {"gear and feedback", {.on_settings = on_settings}, feedback},
      {"with MCP", {.on_settings = on_settings, .on_mcp = on_mcp}, mcp + feedback},
      {"own settings button",
       {.settings_button = el("button").cls("mine").text("Prefs"), .on_settings = on_settings, .on_mcp = on_mcp},
       "<button class=\"mine\">Prefs</button>" + mcp + feedback},
  };
  for (const auto& c : cases) {
    Rendered r(c.props);
    auto& host = r.host;
    EXPECT_EQ(host.html().rfind("<style>", 0), 0u) << c.what << ": the style element comes first";
    // gear() returns the markup as rendered, so this comparison checks its position, and the
    // checks inside gear() cover its content. It is skipped for an own settings button because
    // there is no gear to find.
    const std::string expected = (c.props.settings_button ? "" : gear(host)) + c.right;
    EXPECT_EQ(host.html(host.find("header")),
              "<header class=\"omnera-header\"><div class=\"omnera-right\">" + expected + "</div></header>")
        << c.what;
  }
}

TEST_F(HeaderWithRecord, EachButtonCallsItsHandlerOnceAndAnOwnSettingsButtonNeverCallsOnSettings) {
  {
    Rendered r({.on_settings = on_settings, .on_mcp = on_mcp});
    r.host.click(".omnera-icon");
    r.host.click("button[title=\"Use Tolvane from Claude Desktop or Claude Code\"]");
    r.host.click("path");  // a click on the icon bubbles to the gear
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"settings", "mcp", "settings"}));
  g_calls.clear();
  {
    Rendered r({.settings_button = el("button").cls("mine").text("Prefs"), .on_settings = on_settings});
    r.host.click(".mine");
    // find() gives 0 when nothing matches, so the own button replaces the gear rather than
    // standing beside it.
    EXPECT_EQ(r.host.find(".omnera-icon"), 0u);
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST(Toolbar, HoldsItsChildrenUnderTheSharedStyle) {
  ui::HeadlessHost host;
  auto tabs = el("div").cls("omnera-tabs")
                  .add(el("button").cls("omnera-tab omnera-on").text("Market"))
                  .add(el("button").cls("omnera-tab").text("New listings"));
  host.mount(ui::component(Toolbar, ToolbarProps{tabs}));
  // The tabs' HTML is read back from the host, so what is tested here is the style element and the
  // wrapper around them.
  EXPECT_EQ(host.html(),
            "<style>" + ui::escape_text(SHARED_STYLE) + "</style><div class=\"omnera-toolbar\">" + host.html(host.find(".omnera-tabs")) +
                "</div>");
  EXPECT_EQ(host.find_all(".omnera-toolbar .omnera-tab").size(), 2u);
}

}  // namespace
}  // namespace omnera::ui::header
