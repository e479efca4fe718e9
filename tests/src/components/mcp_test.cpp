/*
 * Opens and closes the assistant window twice through the flag shared in `AppContexts`: the test
 * sets the flag and polls, and the close button has to clear it.
 */
#include "src/components/mcp.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/src/components/harness.hpp"

namespace {

using namespace tolvane::components::mcp;
using tolvane::components::testing::AppContexts;
namespace ui = platform::ui;

const std::string INTRO =
    "Ask Claude about the market: where the widest edges are right now, which venue lags, what Gate and MEXC just "
    "listed that Binance doesn't have. It can add and remove assets in your watchlist too, and this window "
    "follows. Trading stays here, in the app.";
const std::string EXAMPLES =
    "\u201cWhere is SOL cheapest to buy right now, after fees?\u201d, or \u201cWhat did Gate list this week that looks "
    "serious?\u201d";

TEST(McpWindow, OpensOnTheFlagClosesThroughItAndOpensAgainWithTheSameTexts) {
  AppContexts app;
  ui::HeadlessHost host;
  // The surrounding element stays on the page, so a closed window shows as an empty layout.
  host.mount(ui::el("div").cls("layout").add(ui::component(McpWindow)), app.contexts());
  EXPECT_EQ(host.html(), "<div class=\"layout\"></div>") << "nothing of the window while closed";

  std::string first;
  for (int round = 0; round < 2; ++round) {
    app.mcp_open.open.set(true);
    host.poll();
    const std::string page = host.html();
    EXPECT_NE(page.find("<p>" + INTRO + "</p>"), std::string::npos);
    EXPECT_NE(page.find("Ask: " + EXAMPLES), std::string::npos);
    // The first round stores the whole page and the second must match it exactly, so nothing may
    // be left over from the earlier opening.
    if (round == 0) first = page;
    EXPECT_EQ(page, first);

    host.click(".omnera-vell-close");
    // Reading the flag itself shows that the button wrote to the shared state and did not just
    // hide the window.
    EXPECT_FALSE(app.mcp_open.open.peek());
    EXPECT_EQ(host.html(), "<div class=\"layout\"></div>");
  }
}

}  // namespace
