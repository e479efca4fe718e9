// The window at the default size and at narrower ones: nothing scrolls
// sideways, the new-listings table and the trade table fit their cards with
// every column whole, the listings' heads and filters stay in view while its
// rows scroll with the page, and the market view's panels keep their figures
// in columns. Each size leaves its pictures in the build folder.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/src/window_fixture.hpp"

namespace {

struct WindowSize {
  int width;
  int height;
  const char* name;  // the pictures' suffix
  int rows_at_rest;  // whole listing rows under the heads before any scrolling
};

// What every fit check measures with, defined once in the page: the boxes
// that scroll sideways, the cells of a table that run past its card or clip
// their text, and the lines a box's text takes.
constexpr std::string_view FIT_PROBE = R"((() => {
  window.fit = {
    // Every box that scrolls sideways, the document included.
    sideways: () => [document.documentElement, document.body, ...document.querySelectorAll('body *')].filter(e => {
      const x = getComputedStyle(e).overflowX;
      const scrolls = e === document.documentElement || e === document.body || x === 'auto' || x === 'scroll';
      return scrolls && e.scrollWidth > e.clientWidth + 1;
    }).map(e => `${e.tagName.toLowerCase()}.${e.className} ${e.scrollWidth} > ${e.clientWidth}`),
    // The cells of a table that reach past its card, or past the column
    // that holds the card, or that clip their text.
    outside: (table) => {
      const card = table.closest('.card'), r = card.getBoundingClientRect(), cs = getComputedStyle(card);
      const column = card.parentElement, inner = column.getBoundingClientRect().left + column.clientLeft;
      const left = Math.max(r.left + parseFloat(cs.borderLeftWidth), inner) - 0.5;
      const right = Math.min(r.right - parseFloat(cs.borderRightWidth), inner + column.clientWidth) + 0.5;
      return [...table.querySelectorAll('th, td')].filter(c => {
        const b = c.getBoundingClientRect();
        return b.left < left || b.right > right || c.scrollWidth > c.clientWidth + 1;
      }).map(c => c.textContent.slice(0, 16));
    },
    // The rectangles of the text inside `e`, one or more a line.
    text_rects: (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return [...range.getClientRects()].filter(r => r.width > 0);
    },
    lines: (e) => new Set(fit.text_rects(e).map(r => Math.round(r.top))).size,
  };
  return true;
})())";

// The listings' geometry as the page lays it out, with the one listing the
// fakes offer copied into eight rows (what a scan of a busy day shows).
constexpr std::string_view LISTINGS_GEOMETRY = R"((() => {
  const app = document.querySelector('main.app');
  const table = document.querySelector('.listings');
  const card = table.closest('.card');
  const body = table.tBodies[0];
  while (body.rows.length < 8) body.appendChild(body.rows[0].cloneNode(true));
  const style = getComputedStyle(card);
  // What the page shows of the table: the view, cut by every box that clips.
  const clip = () => {
    let top = 0, bottom = innerHeight, left = 0, right = innerWidth;
    for (let e = table.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const r = e.getBoundingClientRect(), t = r.top + e.clientTop, l = r.left + e.clientLeft;  // less its scroll bars
      top = Math.max(top, t), bottom = Math.min(bottom, t + e.clientHeight);
      left = Math.max(left, l), right = Math.min(right, l + e.clientWidth);
    }
    return {top, bottom, left, right};
  };
  const inner = Math.min(card.getBoundingClientRect().right - parseFloat(style.borderRightWidth), clip().right) + 0.5;
  const cut = [...table.querySelectorAll('th, td')]
      .filter(c => c.getBoundingClientRect().right > inner || c.scrollWidth > c.clientWidth + 1)
      .map(c => c.textContent.slice(0, 12));
  const buttons = [...table.querySelectorAll('td button')].filter(b => {
    const r = b.getBoundingClientRect(), cell = b.closest('td').getBoundingClientRect();
    return r.right > cell.right + 0.5 || r.left < cell.left - 0.5;
  }).map(b => b.textContent);
  const visible = (e) => {
    const r = e.getBoundingClientRect(), view = clip();
    return r.top >= view.top - 0.5 && r.bottom <= view.bottom + 0.5 && r.left >= view.left - 0.5 &&
           r.right <= view.right + 0.5;
  };
  // Rows wholly in view under the heads and the filters.
  const rows_in_view = () => {
    const heads = Math.max(table.tHead.getBoundingClientRect().bottom,
                           card.querySelector('.filters').getBoundingClientRect().bottom);
    const bottom = clip().bottom;
    return [...body.rows].filter(r => {
      const b = r.getBoundingClientRect();
      return b.top >= heads - 0.5 && b.bottom <= bottom + 0.5;
    }).length;
  };
  const result = {
    filters_in_view: visible(card.querySelector('.filters')),
    card_scrolls: style.overflowX !== 'visible' || style.overflowY !== 'visible',
    horizontal_scroll: app.scrollWidth > app.clientWidth || card.scrollWidth > card.clientWidth ||
                       document.documentElement.scrollWidth > innerWidth,
    cut, buttons, rows_at_rest: rows_in_view(),
    sideways: fit.sideways(),
    outside: fit.outside(table),
    // Chips higher than one line of their text, less their padding and border.
    tall_chips: [...table.querySelectorAll('.chip')].filter(c => {
      const cs = getComputedStyle(c);
      const inner = c.getBoundingClientRect().height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) -
                    parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
      return inner > parseFloat(cs.lineHeight) * 1.5;
    }).map(c => c.textContent),
    widths: [...table.tHead.rows[0].cells].map(c => Math.round(c.getBoundingClientRect().width)),
    row_height: Math.round(body.rows[0].getBoundingClientRect().height),
  };
  // For LISTINGS_SCROLLED.
  window.listingsProbe = {rows_in_view, heads_in_view: () =>
      visible(table.tHead.rows[0].cells[0]) && visible(card.querySelector('.filters'))};
  return result;
})())";

// The page scrolled down until the table's last row meets the bottom of the
// view, after LISTINGS_GEOMETRY.
constexpr std::string_view LISTINGS_SCROLLED = R"((() => {
  const app = document.querySelector('main.app');
  const rows = document.querySelector('.listings').tBodies[0].rows;
  const bottom = Math.min(app.getBoundingClientRect().top + app.clientTop + app.clientHeight, innerHeight);
  app.scrollTop += rows[rows.length - 1].getBoundingClientRect().bottom - bottom + 1;
  return {rows: listingsProbe.rows_in_view(), heads_in_view: listingsProbe.heads_in_view()};
})())";

// The trade table with the rows the test made, after FIT_PROBE.
constexpr std::string_view TRADES_GEOMETRY = R"((() => {
  const table = document.querySelector('.trades');
  const status = table.querySelector('td.status.warn');
  const cell = status.getBoundingClientRect();
  return {
    sideways: fit.sideways(),
    outside: fit.outside(table),
    status: status.textContent,
    status_inside: fit.text_rects(status).every(r => r.left >= cell.left - 0.5 && r.right <= cell.right + 0.5 &&
                                                    r.top >= cell.top - 0.5 && r.bottom <= cell.bottom + 0.5),
    status_lines: fit.lines(status),
  };
})())";

// The routes' and the lead/lag panel's lines: the figures' left and right
// edges per column, and the height of each row in lines.
constexpr std::string_view PANELS_GEOMETRY = R"((() => {
  const lines = (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight));
  const routes = [...document.querySelectorAll('.route')];
  const edges = routes.map(r => [...r.children].slice(1).map(c => Math.round(c.getBoundingClientRect().right)));
  const legend = document.querySelector('.lag-legend');
  const track = document.querySelector('.lag-row:not(.lag-legend) .lag-track');
  return ({
    routes: routes.length,
    route_lines: Math.max(0, ...routes.map(r => {
      const cs = getComputedStyle(r);
      return Math.round((r.getBoundingClientRect().height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) -
                         parseFloat(cs.borderTopWidth)) / parseFloat(getComputedStyle(r.children[0]).lineHeight));
    })),
    columns_agree: edges.every(e => JSON.stringify(e) === JSON.stringify(edges[0])),
    edges,
    name_fits: routes.every(r => r.children[0].scrollWidth <= r.children[0].clientWidth + 1),
    legend_lines: legend ? lines(legend.children[1]) : null,
    track_width: track ? Math.round(track.getBoundingClientRect().width) : null,
  });
})())";

}  // namespace

// Joins the window fixture with GoogleTest's parameters, so the whole walk through the views is
// repeated in a new fixture for each size.
class WindowFitTest : public tolvane::testing::AppWindowFixture, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(WindowFitTest, TheListingsTableAndThePanelsFitTheWindow) {
  const WindowSize size = GetParam();
  open_window(size.width, size.height);
  ASSERT_TRUE(wait_for("document.querySelector('header.top h1')?.textContent ?? null", "\"SOL / USDT\""));
  ASSERT_TRUE(wait_for("document.querySelectorAll('.route').length >= 2", "true"));
  fakes.send("move");  // the lead/lag panel needs price moves
  ASSERT_TRUE(wait_for("document.querySelector('.lag-legend') !== null", "true", std::chrono::seconds(30)));

  const auto panels = nlohmann::json::parse(js(PANELS_GEOMETRY));
  EXPECT_TRUE(panels["columns_agree"].get<bool>()) << panels.dump();
  EXPECT_TRUE(panels["name_fits"].get<bool>()) << panels.dump();
  EXPECT_LE(panels["route_lines"].get<int>(), 2) << panels.dump();
  EXPECT_EQ(panels["legend_lines"], 1) << panels.dump();
  EXPECT_GE(panels["track_width"].get<int>(), 120) << panels.dump();
  js("document.querySelector('.middle').scrollIntoView()");
  screenshot(std::string("window_fit_market_") + size.name + ".png");
  ASSERT_EQ(js(FIT_PROBE), "true");

  // Two trades: a dry run that would succeed and one over the size limit,
  // whose reason is the longest status the table shows.
  ASSERT_TRUE(wait_for("document.querySelector('.trade .wallet-row button')?.textContent ?? null",
                       "\"Create hot wallet\""));
  js("document.querySelector('.trade .wallet-row button').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.trade .btn.buy')?.disabled ?? null", "false"));
  js("document.querySelector('.trade .btn.buy').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.trades td.status')?.textContent ?? null", "\"would succeed\""));
  type(".card.trade .size input", "5");
  ASSERT_TRUE(wait_for("document.querySelector('.trade .btn.sell').disabled", "false"));
  js("document.querySelector('.trade .btn.sell').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.trades td.status.warn')?.textContent ?? null",
                       "\"rejected: size must be above 0 and at most 1 SOL\""));
  const auto trades = nlohmann::json::parse(js(TRADES_GEOMETRY));
  EXPECT_TRUE(trades["sideways"].empty()) << trades.dump();
  EXPECT_TRUE(trades["outside"].empty()) << trades.dump();
  EXPECT_TRUE(trades["status_inside"].get<bool>()) << trades.dump();
  if (size.width < 1100) {  // too long for the cell on one line
    EXPECT_GE(trades["status_lines"].get<int>(), 2) << trades.dump();
  }
  js("document.querySelector('.card.trade').scrollIntoView()");
  screenshot(std::string("window_fit_trades_") + size.name + ".png");

  js("document.querySelectorAll('.omnera-tab')[1].click()");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.listings tbody tr strong')].map(s => s.textContent).join(',')",
                       "\"NEW\""));
  // Watched, its button reads "Watching", the widest of its labels; watching
  // shows the market view, and the listings are one click away again.
  js("[...document.querySelectorAll('.listings td button')].find(b => b.textContent === 'Watch').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.listings') === null", "true"));
  js("document.querySelectorAll('.omnera-tab')[1].click()");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.listings td button')].some(b => b.textContent === 'Watching')",
                       "true"));
  const auto listings = nlohmann::json::parse(js(LISTINGS_GEOMETRY));
  EXPECT_FALSE(listings["card_scrolls"].get<bool>()) << listings.dump();
  EXPECT_TRUE(listings["filters_in_view"].get<bool>()) << listings.dump();
  EXPECT_FALSE(listings["horizontal_scroll"].get<bool>()) << listings.dump();
  EXPECT_TRUE(listings["sideways"].empty()) << listings.dump();
  EXPECT_TRUE(listings["cut"].empty()) << listings.dump();
  EXPECT_TRUE(listings["outside"].empty()) << listings.dump();
  EXPECT_TRUE(listings["tall_chips"].empty()) << listings.dump();
  EXPECT_TRUE(listings["buttons"].empty()) << listings.dump();
  EXPECT_GE(listings["rows_at_rest"].get<int>(), size.rows_at_rest) << listings.dump();
  screenshot(std::string("window_fit_listings_") + size.name + ".png");
  const auto scrolled = nlohmann::json::parse(js(LISTINGS_SCROLLED));
  EXPECT_GE(scrolled["rows"].get<int>(), 5) << scrolled.dump();
  EXPECT_TRUE(scrolled["heads_in_view"].get<bool>()) << scrolled.dump();
  screenshot(std::string("window_fit_listings_scrolled_") + size.name + ".png");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowFitTest,
                         // At 900 px a row's signals and exchanges take two lines
                         // under its figures, and 700 px hold three such rows.
                         ::testing::Values(WindowSize{1420, 940, "1420x940", 5}, WindowSize{1100, 900, "1100x900", 5},
                                           WindowSize{900, 700, "900x700", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Has no parameter, so its test runs once, at the application's own window size.
class TextsFitTest : public tolvane::testing::AppWindowFixture {};

// A token look-up that fails names the address it asked: the sidebar's error
// line wraps inside the sidebar. The assistant window's headings keep the
// shell's look under the application's own heading rule, and a snippet's
// "Copied" button covers none of its text.
TEST_F(TextsFitTest, TheSidebarErrorWrapsAndTheAssistantWindowKeepsItsHeadings) {
  const std::string aggregator = fakes.info["env"]["TOLVANE_JUPITER_URL"].get<std::string>();
  setenv("TOLVANE_JUPITER_URL", (aggregator + "/an/aggregator/that/is/not/there/at/all").c_str(), 1);
  open_window(tolvane::WINDOW_WIDTH, tolvane::WINDOW_HEIGHT);
  ASSERT_TRUE(wait_for("document.querySelector('form.add input') !== null", "true"));
  type("form.add input", "wif");
  ASSERT_TRUE(wait_for("document.querySelector('form.add input').value", "\"wif\""));
  js("document.querySelector('form.add button').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.watchlist .error')?.textContent.includes('/not/there/') ?? null",
                       "true"));
  EXPECT_EQ(js(R"((() => {
    const line = document.querySelector('.watchlist .error'), side = document.querySelector('.watchlist');
    const r = line.getBoundingClientRect(), s = side.getBoundingClientRect();
    return r.right <= s.right && line.scrollWidth <= line.clientWidth && side.scrollWidth <= side.clientWidth;
  })())"),
            "true")
      << js("document.querySelector('.watchlist .error').textContent");
  screenshot("window_fit_sidebar_error.png");

  js("[...document.querySelectorAll('.omnera-header button')].find(b => b.textContent === 'MCP').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.omnera-connect-step h3') !== null", "true"));
  EXPECT_EQ(js(R"((() => {
    const box = getComputedStyle(document.querySelector('.omnera-connect-window'));
    return [...document.querySelectorAll('.omnera-connect-step h3')].every(h => {
      const s = getComputedStyle(h);
      return s.textTransform === 'none' && s.letterSpacing === 'normal' && s.color === box.color;
    });
  })())"),
            "true");
  // Copied, each snippet's button stays clear of its text.
  js("document.querySelectorAll('.omnera-connect-snippet button').forEach(b => b.click())");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.omnera-connect-snippet button')].every("
                       "b => b.textContent === 'Copied \u2713')",
                       "true"));
  ASSERT_EQ(js(FIT_PROBE), "true");
  EXPECT_EQ(js(R"(JSON.stringify([...document.querySelectorAll('.omnera-connect-snippet')].map(s => {
    const b = s.querySelector('button').getBoundingClientRect();
    return fit.text_rects(s.querySelector('pre')).filter(
        r => r.right > b.left && r.left < b.right && r.bottom > b.top && r.top < b.bottom).length;
  })))"),
            "\"[0,0,0]\"");
  screenshot("window_fit_connect.png");
}
