// The window mode's fixed parts: the mode decision, the icon carried in the
// executable, the window's configuration and the stylesheet's contents.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window/image.hpp"
#include "src/assets.hpp"
#include "src/window_main.hpp"

namespace win = platform::window;

// The decision rests on the element at index 1 alone, compared whole and case-sensitively. Index 0
// is the program's name, and whatever follows index 1 changes nothing, so "mcp" then "x" still
// starts the server.
TEST(WindowMain, OnlyAFirstArgumentOfExactlyMcpStartsTheAssistantServer) {
  struct Case {
    std::vector<const char*> args;
    bool server;
  };
  // The near misses each rule out a looser comparison: "MCP" one that ignores case, "mcpx" a
  // prefix match, " mcp" trimming, and "x" before "mcp" a search through all the arguments. The
  // bare program name and the empty argument check that a missing or empty index 1 gives false.
  const std::vector<Case> cases = {
      {{"tolvane"}, false},          {{"tolvane", "mcp"}, true},       {{"tolvane", "mcp", "x"}, true},
      {{"tolvane", "MCP"}, false},   {{"tolvane", "mcpx"}, false},     {{"tolvane", "-mcp"}, false},
      {{"tolvane", "--mcp"}, false}, {{"tolvane", " mcp"}, false},     {{"tolvane", "x", "mcp"}, false},
      {{"tolvane", ""}, false},
  };
  for (const auto& c : cases) {
    // The brackets keep empty arguments and leading spaces visible in a failure message: the "
    // mcp" case reads [tolvane][ mcp].
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(tolvane::wants_assistant_server(c.args), c.server) << shown;
  }
}

TEST(WindowMain, TheIconIsA1024RgbaPngScaledTo64) {
  auto full = win::decode_png(tolvane::assets::icon());
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->width, 1024);
  EXPECT_EQ(full->height, 1024);

  auto icon = tolvane::window_icon();
  ASSERT_TRUE(icon);
  // The size checks are fatal because the lookup below assumes rows of 64 pixels and four bytes
  // each; with another size it would read the wrong pixel or run past the buffer.
  ASSERT_EQ(icon->width, 64);
  ASSERT_EQ(icon->height, 64);
  ASSERT_EQ(icon->rgba.size(), 64u * 64u * 4u);
  // Pixels lie row by row, with red, green, blue and alpha at offsets 0 to 3. Pixel (8, 56) starts
  // at byte (56 * 64 + 8) * 4 = 14368. The pointer leads into the icon's own buffer, so it is
  // valid only while that buffer stays unchanged.
  const auto pixel = [&](int x, int y) { return &icon->rgba[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "outside the rounded square the icon is transparent";
  const auto* inside = pixel(8, 56);  // green background, below the price lines
  EXPECT_EQ(inside[3], 255);
  // Green must lead both other channels by more than 40, so a grey such as 200, 200, 200 fails,
  // while small shifts in shade from scaling do not matter.
  EXPECT_GT(inside[1], inside[0] + 40) << "green";
  EXPECT_GT(inside[1], inside[2] + 40) << "green";
}

TEST(WindowMain, TheWindowHasItsTitleSizeIconAndTheWholeStylesheet) {
  const win::WindowConfig config = tolvane::window_config();
  // The title carries the version number, so this text has to change along with it.
  EXPECT_EQ(config.title, "Tolvane 0.1.48");
  EXPECT_EQ(config.width, 1420);
  EXPECT_EQ(config.height, 940);
  EXPECT_TRUE(config.icon);
  // Equality, not a search: anything else added to the head, before or after the style element,
  // fails here.
  EXPECT_EQ(config.head, "<style>" + std::string(tolvane::assets::stylesheet()) + "</style>");
}

TEST(WindowMain, TheStylesheetStylesEveryClassOfTheWindow) {
  const std::string_view sheet = tolvane::assets::stylesheet();
  // Entries are matched as plain text, character for character, so spacing counts: writing
  // ".layout>.app" in the stylesheet would not satisfy ".layout > .app". Renaming a class or
  // changing a listed colour means updating its entry too.
  const std::vector<std::string_view> wanted = {
      // the palette, dark and light, and the shared header's colours
      ":root", "body.light", "--bg:", "--card:", "--border:", "--text:", "--muted:", "--green:", "--red:", "--amber:",
      "--blue:", "--mono:", "color-scheme: dark", "color-scheme: light", "#0f1115", "#f4f5f8", "#3ecf8e", "#12804e",
      "--omnera-bar: var(--card)", "--omnera-line: var(--border)",
      "--omnera-hover: color-mix(in srgb, var(--text) 7%, transparent)", "--omnera-text: var(--text)",
      "--omnera-muted: var(--muted)", "--omnera-accent: var(--blue)", "var(--omnera-header-h",
      "'SF Mono', 'Menlo', 'Monaco', 'Cascadia Code', 'Fira Code', 'Consolas', monospace",
      // layout and shared pieces
      ".omnera-tabs .tab-count", ".layout", ".layout > .app", ".app", ".top", ".top h1", ".muted", "h3", ".card",
      ".small", ".note", ".num", ".pos", ".neg", ".strong", ".error", ".empty",
      // venue cards, routes, lead/lag, event log
      ".venues", ".venue.stale", ".venue.unlisted", ".venue-head", ".status", ".dot", ".dot.ok", ".dot.warn",
      ".dot.bad", ".book", ".side", ".label", ".px", ".px.bid", ".px.ask", ".stats", ".dev-far", ".middle", ".route",
      ".route-name", ".lag-headline", ".lag-row", ".lag-legend", ".pairs", "tr.unreliable", ".lag-track", ".lag-bar",
      ".lag-bar.late", ".lag-bar.early", ".events ul", ".ev", ".ev-time", ".ev.opp", ".ev.stale", ".ev.conn",
      ".ev.listing",
      // the watchlist
      ".watchlist", ".watchlist .item", ".item.active", ".item-top", ".item-bottom", ".item-note",
      ".item-note.listing", ".edge", ".remove", ".add", ".add input", ".watchlist-head",
      // new listings and trading
      ".listings", ".listings th", ".listings td", ".listings .num", ".listings .nowrap", ".listings .row",
      ".row.early", ".scan-bar", ".filters", ".filter-gap", ".chip-btn", ".chip-btn.active", ".chip", ".chip.good",
      ".chip.bad", ".badge", ".badge.new", ".badge.dry", ".badge.live", ".down", ".num.warn", ".small-btn",
      ".small-btn + .small-btn", ".trade.live", ".trade-head", ".wallet-row", ".trade-controls", ".pubkey",
      ".spacer", ".size", ".size input", ".btn", ".btn:disabled", ".btn.ghost", "a.btn", ".btn.sell", ".btn.buy",
      ".btn.danger", ".trades", ".trades th", ".trades td", ".trades .status", ".trades a", ".status.ok",
      ".status.warn", ".status.error", ".status.pending",
  };
  // Each search starts from the top of the sheet, so the list's order is free, and a non-fatal
  // check lets one run report every missing entry.
  for (const auto& w : wanted) EXPECT_NE(sheet.find(w), std::string_view::npos) << w;
}
