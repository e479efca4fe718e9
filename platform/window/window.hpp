// The window host: a GTK 3 window holding a WebKitGTK view whose page is the
// component tree. The calling thread becomes the UI thread: it runs the GLib
// main loop, the component tree and its tasks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/error.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/window/image.hpp"

namespace platform::window {

struct WindowConfig {
  std::string title;
  int width = 1024;  // inner size, logical pixels
  int height = 768;
  std::optional<Image> icon;  // none: the desktop's default icon
  // Trusted markup for the page head, such as "<style>…</style>" holding the
  // application's stylesheet.
  std::string head;
  // Where target="_blank" links and open_external go; xdg-open by default.
  std::function<void(const std::string&)> open_external;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::size_t colours = 0;  // distinct pixel values: a blank page has one
};

class Window {
 public:
  // Fails when no display can be opened.
  static rt::Result<std::unique_ptr<Window>> open(WindowConfig config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Mounts the root component; its first batch reaches the page once loaded.
  void launch(ui::Element root, ui::Contexts contexts = {});
  // Runs the main loop until the window is closed.
  void run();
  void close();
  bool closed() const;

  // Thread-safe: runs `fn` on the UI thread.
  void post(std::function<void()> fn);
  ui::Post poster();

  // For tests and the developer: drive the window from the UI thread.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Evaluates a script in the page and returns its value as JSON text.
  rt::Result<std::string> evaluate(std::string_view script,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool page_ready() const;
  // Sends a batch as encode_batch wrote it (one recorded by
  // TOLVANE_RECORD_EDITS) straight to the page, as the runtime would.
  void apply_encoded(std::string_view encoded_batch);
  // Saves what the view shows as a PNG.
  rt::Result<Screenshot> save_screenshot(const std::filesystem::path& png,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The system clipboard; on the UI thread, with a display open.
rt::Result<void> write_clipboard_text(const std::string& text);

}  // namespace platform::window
