// The web engine's own cost for a run's edits: opens the window host with the
// application's page and stylesheet, but no application, and sends it the
// batches a run of tolvane recorded (TOLVANE_RECORD_EDITS=FILE), each at the
// time it was sent then, counted from the window's opening. After the last
// one it writes the page's text to TEXT_FILE (when given) and ends. With
// --at-once it sends them all without waiting: what the window showed at the
// end of the run, quickly.
//
//   replay_edits [--at-once] RECORD_FILE [TEXT_FILE]
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "platform/window/edit_record.hpp"
#include "platform/window/window.hpp"
#include "src/window_main.hpp"

namespace win = platform::window;

int main(int argc, char** argv) {
  const bool at_once = argc > 1 && std::string_view(argv[1]) == "--at-once";
  if (at_once) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: replay_edits [--at-once] RECORD_FILE [TEXT_FILE]\n");
    return 2;
  }
  std::vector<win::RecordedBatch> batches;
  {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "replay_edits: cannot read %s\n", argv[1]);
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      auto batch = win::parse_record_line(line);
      if (!batch) {
        std::fprintf(stderr, "replay_edits: line %zu of %s is no recorded batch\n", batches.size() + 1, argv[1]);
        return 1;
      }
      batches.push_back(std::move(*batch));
    }
  }
  auto window = win::Window::open(tolvane::window_config());
  if (!window) {
    std::fprintf(stderr, "replay_edits: %s\n", window.error().full().c_str());
    return 1;
  }
  const gint64 opened = g_get_monotonic_time();
  for (const auto& batch : batches) {
    // One timer for the next batch: the loop sleeps until it is due.
    const gint64 due = opened + static_cast<gint64>(batch.at_ms) * 1000;
    const gint64 wait_ms = (due - g_get_monotonic_time()) / 1000;
    if (wait_ms > 0 && !at_once) {
      bool fired = false;
      g_timeout_add(static_cast<guint>(wait_ms), [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      }, &fired);
      while (!fired && !(*window)->closed()) g_main_context_iteration(nullptr, TRUE);
    }
    if ((*window)->closed()) return 1;
    (*window)->apply_encoded(batch.json);
  }
  auto text = (*window)->evaluate("document.body.innerText");
  if (!text) {
    std::fprintf(stderr, "replay_edits: reading the page's text: %s\n", text.error().full().c_str());
    return 1;
  }
  if (argc == 3) std::ofstream(argv[2]) << *text << '\n';
  return 0;
}
