/*
 * Builds the dialog that walks a user through connecting an assistant, and the copyable text
 * blocks inside it. Each render takes the application record, asks mcp::connect_snippet for the
 * texts to paste, fills the body from top to bottom and wraps it all in a backdrop. Click handlers
 * run after the render that made them, so they capture copies and report back through signals,
 * whose values the next render turns into labels or an error line. The window keeps no open or
 * closed state: closing only calls the caller's on_close.
 */
#include "omnera/ui/connect.hpp"

#include <string>

#include <fmt/format.h>

#include "omnera/app.hpp"
#include "omnera/mcp/connect.hpp"
#include "omnera/ui/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/ui/hooks.hpp"

namespace omnera::ui::connect {

namespace ui = platform::ui;
using ui::el;

namespace {

constexpr std::string_view LOG_TARGET = "omnera::ui::connect";

// The frame of the library's dialogs. Its headings set every property an
// application's own heading rules may set, so that the window looks the same
// in every application.
constexpr std::string_view DIALOG_STYLE = R"CSS(
.omnera-vell-backdrop{position:fixed;inset:0;z-index:1000;display:flex;align-items:center;justify-content:center;
  padding:24px;background:rgba(0, 0, 0, 0.5)}
.omnera-vell-window{position:relative;box-sizing:border-box;width:100%;max-width:480px;max-height:calc(100vh - 48px);
  overflow-y:auto;background:var(--omnera-bar,#1a1d24);color:var(--omnera-text,#e6e8ec);
  border:1px solid var(--omnera-line,#2a2f3a);border-radius:12px;box-shadow:0 16px 48px rgba(0, 0, 0, 0.4);
  font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;font-size:13.5px;line-height:1.5}
.omnera-vell-head{display:flex;align-items:center;justify-content:space-between;padding:16px 18px 0}
.omnera-vell-head h2{margin:0;font-size:17px;font-weight:700;text-transform:none;letter-spacing:normal;color:inherit}
.omnera-vell-body{padding:10px 18px 18px}
.omnera-vell-body p{margin:0 0 10px}
.omnera-vell-hint{color:var(--omnera-muted,#8a909c);font-size:12.5px}
.omnera-vell-close{padding:0 4px;margin:0;border:0;background:transparent;color:var(--omnera-muted,#8a909c);
  font-size:22px;line-height:1;cursor:pointer}
.omnera-vell-close:hover{color:var(--omnera-text,#e6e8ec)}
)CSS";

// The copy button sits over the first line of its snippet: a float as wide
// as the button's longest label ("Couldn't copy") keeps that line's text
// clear of it, and the lines under it have the block's whole width.
constexpr std::string_view CONNECT_STYLE = R"CSS(
.omnera-connect-window{max-width:620px}
.omnera-connect-step{margin-top:14px}
.omnera-connect-step h3{margin:0 0 4px;font-size:13.5px;font-weight:700;text-transform:none;letter-spacing:normal;
  color:inherit}
.omnera-connect-num{display:inline-block;width:18px;height:18px;margin-right:6px;border-radius:50%;text-align:center;
  line-height:18px;font-size:11px;background:var(--omnera-accent,#6ea8fe);color:var(--omnera-bar,#1a1d24)}
.omnera-connect-snippet{position:relative;margin:6px 0}
.omnera-connect-snippet pre{margin:0;padding:10px;overflow-x:auto;
  border:1px solid var(--omnera-line,#2a2f3a);border-radius:6px;background:rgba(127, 127, 127, 0.08);
  font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:12px;white-space:pre-wrap;word-break:break-all}
.omnera-connect-copy{padding:2px 8px;border:1px solid var(--omnera-line,#2a2f3a);border-radius:5px;
  background:var(--omnera-bar,#1a1d24);color:var(--omnera-text,#e6e8ec);font-size:11.5px;cursor:pointer}
.omnera-connect-snippet .omnera-connect-copy{position:absolute;top:6px;right:6px;white-space:nowrap}
.omnera-connect-snippet pre::before{content:"";float:right;width:104px;height:18px}
.omnera-connect-window code{font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:12px}
.omnera-connect-note{margin-top:14px}
)CSS";

// The result of the latest click on a copy button. NotYet holds until the first click; after that
// each click overwrites the value, so a failed copy followed by a good one ends as Copied.
enum class Copy : std::uint8_t { NotYet, Copied, Failed };

ui::Element step_heading(const char* number, std::string title) {
  return el("h3").add(el("span").cls("omnera-connect-num").text(number)).text(std::move(title));
}

// For paragraphs of plain text only; those with inline code or a button in them are put together
// by hand with the same class.
ui::Element hint(std::string text) { return el("p").cls("omnera-vell-hint").text(std::move(text)); }

ui::Element code(std::string text) { return el("code").text(std::move(text)); }

// Wrapped as a component rather than called directly, so that each block has its own copy state
// and a click on one leaves the other labels alone.
ui::Element snippet(std::string text) { return ui::component(Snippet, SnippetProps{std::move(text)}); }

}  // namespace

ui::Element Snippet(const SnippetProps& props) {
  auto copied = ui::use_signal(Copy::NotYet);
  // A label longer than "Couldn't copy" also needs a wider float than the 104px in CONNECT_STYLE,
  // or the button covers the end of the first line.
  const char* label = copied.get() == Copy::Copied ? "Copied ✓" : copied.get() == Copy::Failed ? "Couldn't copy" : "Copy";
  return el("div")
      .cls("omnera-connect-snippet")
      .add(el("pre").text(props.text))
      .add(el("button").cls("omnera-connect-copy").text(label).on_click([copied, text = props.text] {
        // The text is the handler's own copy, as props is a reference that need not outlive the
        // render.
        auto written = ui::write_clipboard(text);
        if (!written) platform::log::warn(LOG_TARGET, "couldn't copy to the clipboard: {:#}", written.error());
        copied.set(written ? Copy::Copied : Copy::Failed);
      }));
}

ui::Element ConnectWindow(const ConnectWindowProps& props) {
  escape::use_escape(props.on_close);
  auto open_error = ui::use_signal(std::optional<std::string>());
  const AppInfo* app = app_info();
  // Without a registered record both strings stay empty and the window still renders, with gaps
  // where the name and id would stand.
  const std::string id = app ? std::string(app->id) : std::string();
  const std::string name = app ? std::string(app->name) : std::string();
  const mcp::ConnectSnippets texts = mcp::connect_snippet(id);
  auto on_close = props.on_close;
  // Shared by the × button and the backdrop. on_close is empty by default, hence the test before
  // the call.
  auto close = [on_close] {
    if (on_close) on_close();
  };

  auto head = el("div")
                  .cls("omnera-vell-head")
                  .add(el("h2").text(fmt::format("Use {} from Claude or Codex", name)))
                  .add(el("button").cls("omnera-vell-close").title("Close").text("×").on_click(close));

  auto body = el("div").cls("omnera-vell-body");
  body.add(el("p").text(props.intro));
  // The dereference stays inside the lambda: as a plain argument it would be evaluated even when
  // extra is empty.
  body.add_if(props.extra.has_value(), [&] { return *props.extra; });

  auto step1 = el("div").cls("omnera-connect-step").add(step_heading("1", "Claude Desktop – Chat"));
  // The blanks at the ends of the pieces keep the words apart around the code elements: with the
  // id "my-app" it ends "already has an mcpServers section, add just the my-app entry to it."
  step1.add(el("p")
                .cls("omnera-vell-hint")
                .text(fmt::format("Open Claude’s config file, paste this in and save, then quit Claude completely and "
                                  "open it again. {} then shows under Connectors. If the file already has an ",
                                  name))
                .add(code("mcpServers"))
                .text(" section, add just the ")
                .add(code(id))
                .text(" entry to it."));
  step1.add(snippet(texts.desktop_config));
  // This button borrows the copy button's look but stays in the text flow, because the absolute
  // position applies only inside omnera-connect-snippet.
  step1.add(el("p")
                .cls("omnera-vell-hint")
                .text(fmt::format("The file: {} ", texts.config_label))
                .add(el("button").cls("omnera-connect-copy").text("Open config file").on_click([open_error] {
                  auto opened = mcp::open_claude_config();
                  // Success stores nullopt, so a message left by an earlier failed try disappears.
                  open_error.set(opened ? std::nullopt : std::optional<std::string>(opened.error()));
                })));
  // Must come before step1 is moved into the body, so that the error shows right under the button
  // that caused it.
  step1.add_if(open_error.get().has_value(), [&] { return hint(*open_error.get()); });
  body.add(std::move(step1));

  body.add(el("div")
               .cls("omnera-connect-step")
               .add(step_heading("2", "Claude Code – terminal and the desktop app’s Code tab"))
               .add(hint("Run this once in a terminal. It connects the claude command and the Code tab, not the Chat "
                         "side above. If it says the server already exists, it is already connected there."))
               .add(snippet(texts.claude_code)));
  body.add(el("div")
               .cls("omnera-connect-step")
               .add(step_heading("3", "Codex"))
               .add(hint("Run this once in a terminal:"))
               .add(snippet(texts.codex)));
  body.add(el("div")
               .cls("omnera-connect-step")
               .add(step_heading("4", "Try it"))
               .add(hint(fmt::format("Ask: {}", props.examples))));

  auto note = el("p").cls("omnera-vell-hint omnera-connect-note");
  // The added blank separates the caller's sentence from the fixed one: "Keep it running." gives
  // "Keep it running. Claude in the browser…".
  note.add_if(props.note.has_value(), [&] { return ui::text(*props.note + " "); });
  note.text(fmt::format("Claude in the browser can’t use this: it only connects to servers on the internet, and {} "
                        "runs on your computer. Any other app that speaks MCP can, with the same command: ",
                        name))
      .add(code(fmt::format("{} mcp", texts.exe)));
  body.add(std::move(note));

  // The order of the two style sheets matters: both set max-width on the window with equal
  // specificity, so the later 620px wins over the dialog's 480px. The empty click handler on the
  // window stops clicks from reaching the backdrop; without it a click on a copy button would
  // close the dialog, and one on × would call on_close twice.
  return ui::fragment({el("style").raw(std::string(DIALOG_STYLE)), el("style").raw(std::string(CONNECT_STYLE)),
                       el("div")
                           .cls("omnera-vell-backdrop")
                           .on_click(close)
                           .add(el("div")
                                    .cls("omnera-vell-window omnera-connect-window")
                                    .on_click([] {}, {.stop_propagation = true})
                                    .add(std::move(head))
                                    .add(std::move(body)))});
}

}  // namespace omnera::ui::connect
