/*
 * Shows a component runtime's page in a GTK window with a WebKit view. Edits and scripts go out
 * through one function that holds them back until the page reports ready; events, script values
 * and failures come back as string messages and are passed to the runtime. Jobs from other threads
 * enter through a queue drained on the GLib main context, which the Asio executor uses too, while
 * an io_context on its own thread does the waiting. A window is opened, given a root element, then
 * run; tests of a condition can turn the loop by hand instead.
 */
#include "platform/window/window.hpp"

#include <cstdlib>
#include <set>
#include <thread>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "platform/ui/bridge.hpp"
#include "platform/ui/diagnostics.hpp"
#include "platform/ui/edits.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/runtime.hpp"
#include "platform/window/edit_record.hpp"
#include "platform/window/main_loop_executor.hpp"
#include "platform/window/open_url.hpp"

namespace platform::window {

namespace asio = boost::asio;
using ui::detail::warn;

// --- the UI thread's queue ---------------------------------------------------

namespace detail {

// The flag and the list change under one lock, so three pushes before the loop turns make one
// source, and its single run takes all three jobs. A job pushed after closing is destroyed without
// running.
void MainLoopQueue::push(std::unique_ptr<Job> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source per burst of jobs; it holds the queue alive until it ran.
  GSource* source = g_idle_source_new();
  // Idle sources normally rank below redraws and input; the default priority keeps jobs from
  // waiting behind them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* self = new std::shared_ptr<MainLoopQueue>(shared_from_this());
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MainLoopQueue>*>(data))->run_all();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<MainLoopQueue>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

// Jobs are taken out under the lock but run without it, so a job may push another without
// deadlock. That one gets a new source and runs in a later turn, which lets the loop handle other
// events in between.
void MainLoopQueue::run_all() {
  std::deque<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    scheduled_ = false;
  }
  for (auto& job : jobs) job->run();
}

void MainLoopQueue::close() {
  // Declared outside the locked block so that the jobs are destroyed after the mutex is released;
  // a job whose destructor pushes again would otherwise deadlock.
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

// Tells only whether something is queued: jobs already taken out by run_all may still be running.
bool MainLoopQueue::idle() {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

}  // namespace detail

namespace {

constexpr const char* kScheme = "tolvane";
constexpr const char* kPageUri = "tolvane://app/";
constexpr const char* kPageKey = "tolvane-page";

// One handler serves the whole web context, so it finds the HTML through the requesting view,
// which carries a pointer to its own window's page. Paths other than the root are answered with
// "not found".
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* page = view ? static_cast<std::string*>(g_object_get_data(G_OBJECT(view), kPageKey)) : nullptr;
  const char* path = webkit_uri_scheme_request_get_path(request);
  bool root = !path || std::string_view(path).empty() || std::string_view(path) == "/";
  if (!page || !root) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // This copies the HTML, so the stream does not depend on the window's string while WebKit reads
  // it.
  GBytes* bytes = g_bytes_new(page->data(), page->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page is served from a scheme of our own, registered secure, so it is
// a secure context (the asynchronous clipboard needs one) without a server.
void register_scheme() {
  // The default web context is shared by the whole process, so opening a second window must not
  // register the scheme again.
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  // One local page and no browsing: no memory kept for pages not shown.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
}

bool web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

std::string page_html(const std::string& head) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><script>";
  // The bridge comes before the caller's head, so scripts there run after it. The handler name
  // must match the one registered in Window::open, or the page's messages reach nobody.
  out += ui::bridge_script("(s) => window.webkit.messageHandlers.tolvane.postMessage(s)");
  out += "</script>";
  out += head;
  out += "</head><body></body></html>";
  return out;
}

}  // namespace

// GTK and WebKit callbacks keep raw pointers to this object, so it stays at one heap address while
// the Window that owns it may move the pointer.
struct Window::Impl final : ui::HostPort {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::string page;
  bool ready = false;
  // Set by the destroy signal, so that neither close() nor the destructor destroys a window the
  // user has already closed.
  bool destroyed = false;
  // Script callbacks hold this weakly: one that finishes after the window is gone finds it expired
  // and leaves the raw pointer alone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::vector<std::pair<std::string, std::uint64_t>> waiting;  // scripts made before the page was ready

  // Shared because posters and executors handed out earlier can hold the queue longer than the
  // window lives.
  std::shared_ptr<detail::MainLoopQueue> queue;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::thread io_thread;
  std::unique_ptr<ui::Runtime> runtime;
  // Set by TOLVANE_RECORD_EDITS: every batch sent to the page also goes there.
  std::unique_ptr<EditRecorder> recorder;

  Impl() {
    queue = std::make_shared<detail::MainLoopQueue>(g_main_context_default());
    // The guard must exist before the thread starts: with no work pending, io.run() would return
    // at once and later timers would never fire.
    io_work.emplace(io.get_executor());
    io_thread = std::thread([this] { io.run(); });
  }

  ~Impl() override {
    // The order matters. The runtime goes first, while the queue and the I/O thread still work, so
    // cancelled tasks can unwind; the loop below turns for at most 200 ms while jobs are queued.
    runtime.reset();
    // Cancelled tasks finish their last wait on the main loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!queue->idle() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    *alive = false;
    io_work.reset();
    io.stop();
    io_thread.join();
    // The I/O thread has been joined by now. Posters may still hold the queue, and from here on
    // their jobs are dropped instead of reaching a dead window.
    queue->close();
    // Destroying the widget calls on_destroy, which needs this object whole; the loop after it
    // lets GTK work off the events that are already pending.
    if (window && !destroyed) gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (loop) g_main_loop_unref(loop);
  }

  // --- HostPort --------------------------------------------------------------

  void post(std::function<void()> fn) override {
    queue->push(std::make_unique<detail::JobOf<std::function<void()>>>(std::move(fn)));
  }

  std::function<void(std::function<void()>)> poster() override {
    // Captures the queue and not this object, so the function can be called from another thread
    // and after the window is gone, when it does nothing.
    return [q = queue](std::function<void()> fn) { q->push(std::make_unique<detail::JobOf<std::function<void()>>>(std::move(fn))); };
  }

  void apply(const ui::Batch& batch) override {
    const std::string encoded = ui::encode_batch(batch);
    // Recorded when the batch is applied, even if the page is not ready yet, so the times are
    // those of the edits and not of their delivery.
    if (recorder) recorder->append(encoded);
    run_js(ui::apply_call(encoded), 0);
  }

  void evaluate(std::uint64_t script, const std::string& body) override { run_js(ui::script_call(script, body), script); }

  rt::Result<void> write_clipboard(const std::string& text) override { return write_clipboard_text(text); }

  void open_external(const std::string& target) override {
    // A handler from the configuration replaces the desktop opener altogether, so the check in
    // open_url does not apply to it.
    if (config.open_external)
      config.open_external(target);
    else if (!open_url(target))
      warn(fmt::format("refused to open {:?}", target));
  }

  // The executor shares the queue but only points at the io_context, so it must not be used after
  // the window is gone.
  asio::any_io_executor executor() override { return asio::any_io_executor(detail::MainLoopExecutor(queue, &io)); }

  // --- page ------------------------------------------------------------------

  struct JsCall {
    // To be checked before impl is used, since that pointer dangles once this has expired.
    std::weak_ptr<bool> alive;
    Impl* impl;
    std::uint64_t script;
  };

  // Calls made before the page is ready are kept in order and replayed by on_message. A script id
  // other than 0 sends a failure to the runtime as that script's; 0 marks edits, whose failures
  // are only logged.
  void run_js(std::string code, std::uint64_t script) {
    if (!ready) {
      waiting.emplace_back(std::move(code), script);
      return;
    }
    auto* call = new JsCall{alive, this, script};
    webkit_web_view_evaluate_javascript(
        view, code.data(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the call allocated in run_js, so it is freed on each way out. The script's
          // own result is dropped, because values come back as messages.
          std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (!error) return;
          std::string message = error->message;
          g_error_free(error);
          if (call->alive.expired()) return;
          if (call->script != 0 && call->impl->runtime)
            call->impl->runtime->script_failed(call->script, message);
          else
            warn(fmt::format("page script failed: {}", message));
        },
        call);
  }

  void on_message(std::string_view text) {
    auto message = ui::parse_page_message(text);
    if (!message) {
      warn(fmt::format("unreadable page message {:?}", text.substr(0, 200)));
      return;
    }
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ui::PageReady>) {
            // Set before the replay, or run_js would put each script straight back on the waiting
            // list.
            ready = true;
            auto scripts = std::move(waiting);
            waiting.clear();
            for (auto& [code, script] : scripts) run_js(std::move(code), script);
          } else if constexpr (std::is_same_v<M, ui::PageEvent>) {
            // The runtime is already null while the destructor turns the main loop, and messages
            // can still arrive then.
            if (runtime) runtime->dispatch(m);
          } else if constexpr (std::is_same_v<M, ui::ScriptMessage>) {
            if (runtime) runtime->script_message(m.script, std::move(m.json));
          } else if constexpr (std::is_same_v<M, ui::ScriptFailure>) {
            if (m.script != 0 && runtime)
              runtime->script_failed(m.script, m.message);
            else
              warn(fmt::format("page script failed: {}", m.message));
          } else {
            warn(fmt::format("the page could not apply an edit: {}", m.message));
          }
        },
        *message);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts strings, so a message of another type is ignored.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    static_cast<Impl*>(self)->on_message(text);
    g_free(text);
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // FALSE leaves a decision to WebKit's default handling. Only navigations and new windows are
    // judged here; response decisions pass through.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageUri)) return FALSE;
    // The page never leaves the app: a followed link (target="_blank" or
    // not) goes to the browser, and anything else is dropped.
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A clicked mailto link is opened outside and then ignored here; a redirect made by a script
    // is just ignored.
    if (link && web_link(uri)) impl->open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Runs when the user closes the window, on close() and from the destructor. Quitting the loop is
  // what makes run() return.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->destroyed = true;
    impl->window = nullptr;
    if (impl->loop && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
  }

  static void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    warn(fmt::format("the page's process ended (reason {})", static_cast<int>(reason)));
  }
};

// The page text, the signal handlers and the runtime are all in place before the load starts, so
// the first request and the ready message find what they need. Without a display it fails before
// creating anything.
rt::Result<std::unique_ptr<Window>> Window::open(WindowConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return rt::fail("cannot open a display for the window (is DISPLAY set?)");
  register_scheme();
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->config = std::move(config);
  p->page = page_html(p->config.head);
  p->loop = g_main_loop_new(nullptr, FALSE);
  // An empty variable counts as unset. If the file cannot be opened, the window still works,
  // without a recording.
  if (const char* record = std::getenv("TOLVANE_RECORD_EDITS"); record && *record) {
    p->recorder = EditRecorder::open(record);
    if (!p->recorder) warn(fmt::format("cannot record the page's edits in {:?}", record));
  }

  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(p->window), p->config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(p->window), p->config.width, p->config.height);
  // The pixels must fill the icon exactly: 32x32 needs 4096 bytes in rows of 128. An icon that
  // does not fit is skipped without an error.
  if (const auto& icon = p->config.icon; icon && icon->width > 0 &&
                                         icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
    gtk_window_set_icon(GTK_WINDOW(p->window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  g_signal_connect(p->window, "destroy", G_CALLBACK(Impl::on_destroy), p);

  p->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_set_data(G_OBJECT(p->view), kPageKey, &p->page);
  WebKitSettings* settings = webkit_web_view_get_settings(p->view);
  const char* inspector = std::getenv("TOLVANE_WEB_INSPECTOR");
  // Unset, empty and "0" leave the inspector off; any other value turns it on, even "false".
  webkit_settings_set_enable_developer_extras(settings, inspector && *inspector && std::string_view(inspector) != "0");
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is text and small boxes, edited a few times a second: painting
  // it in software costs a fraction of what a compositing layer tree on GL
  // does (measured: 13 % against 110 % of a core for the web process under a
  // virtual display, and 120 MB less memory).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(p->view);
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content, "script-message-received::tolvane", G_CALLBACK(Impl::on_script_message), p);
  webkit_user_content_manager_register_script_message_handler(content, "tolvane");
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(Impl::on_policy), p);
  g_signal_connect(p->view, "web-process-terminated", G_CALLBACK(Impl::on_crash), p);
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));

  p->runtime = std::make_unique<ui::Runtime>(*p);
  webkit_web_view_load_uri(p->view, kPageUri);
  gtk_widget_show_all(p->window);
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

// May be called before the page has loaded: edits sent meanwhile wait in the Impl's list.
void Window::launch(ui::Element root, ui::Contexts contexts) { impl_->runtime->mount(std::move(root), std::move(contexts)); }

void Window::run() {
  // The quit in on_destroy has already passed for a closed window, so starting the loop now would
  // never return.
  if (impl_->destroyed) return;
  g_main_loop_run(impl_->loop);
}

void Window::close() {
  if (impl_->window && !impl_->destroyed) gtk_widget_destroy(impl_->window);
}

bool Window::closed() const { return impl_->destroyed; }

// Needs a living window; code that may outlast it should keep a poster() instead.
void Window::post(std::function<void()> fn) { impl_->poster()(std::move(fn)); }
ui::Post Window::poster() { return impl_->poster(); }
bool Window::page_ready() const { return impl_->ready; }
// Sends a batch that is already JSON, such as one read back from a recording, and does not record
// it again.
void Window::apply_encoded(std::string_view encoded_batch) { impl_->run_js(ui::apply_call(encoded_batch), 0); }

// Handles all pending events, tests the condition, then blocks for the next event. The condition
// is tested before the deadline, so a zero timeout still gets one pass. Handlers and tasks run
// inside this call, and it also gives up once the window is destroyed.
bool Window::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source bounds each blocking iteration, so the deadline is
  // checked even when nothing else happens.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || impl_->destroyed) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

rt::Result<std::string> Window::evaluate(std::string_view script, std::chrono::milliseconds timeout) {
  // The timeout applies to loading and to the answer separately, so a call with 2 s can take close
  // to 4 s.
  if (!pump_until([&] { return impl_->ready; }, timeout)) return rt::fail("the page did not load");
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  // The callback owns a share of the outcome, because it may run after this function has timed out
  // and returned.
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_evaluate_javascript(
      impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*o)->done = true;
        if (error) {
          (*o)->error = error->message;
          g_error_free(error);
          return;
        }
        // A result with no JSON form, such as undefined, is reported as "null", so a missing json
        // afterwards means that the script failed.
        char* json = value ? jsc_value_to_json(value, 0) : nullptr;
        (*o)->json = json ? std::string(json) : std::string("null");
        g_free(json);
        if (value) g_object_unref(value);
      },
      keep);
  if (!pump_until([&] { return outcome->done; }, timeout)) return rt::fail("the page did not answer in time");
  if (!outcome->json) return rt::fail(outcome->error);
  return *outcome->json;
}

rt::Result<Screenshot> Window::save_screenshot(const std::filesystem::path& png, std::chrono::milliseconds timeout) {
  if (!pump_until([&] { return impl_->ready; }, timeout)) return rt::fail("the page did not load");
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        (*o)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*o)->done = true;
        if (error) {
          (*o)->error = error->message;
          g_error_free(error);
        }
      },
      keep);
  if (!pump_until([&] { return outcome->done; }, timeout)) return rt::fail("no snapshot in time");
  if (!outcome->surface) return rt::fail(fmt::format("snapshot: {}", outcome->error));
  cairo_surface_t* surface = outcome->surface;
  Screenshot shot;
  // Finishes pending drawing, so that the pixels read directly below are current.
  cairo_surface_flush(surface);
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    shot.width = cairo_image_surface_get_width(surface);
    shot.height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Counts distinct pixel values on every second column and row, enough to tell a blank page (1)
    // from a drawn one. The limit of 4096 is tested per row, so the count can end somewhat above
    // it.
    std::set<std::uint32_t> colours;
    for (int y = 0; y < shot.height && colours.size() < 4096; y += 2)
      for (int x = 0; x < shot.width; x += 2)
        colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
    shot.colours = colours.size();
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
  // Released before the status is checked, so a failed write frees the surface too.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return rt::fail(fmt::format("writing {}: {}", png.string(), cairo_status_to_string(status)));
  return shot;
}

// GTK copies the text and serves it from this process, so it can be lost at exit unless a
// clipboard manager has taken it over.
rt::Result<void> write_clipboard_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return rt::fail("no display, so no clipboard");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return rt::fail("the display has no clipboard");
  // No gtk_clipboard_store: it spins a nested main loop, which would run
  // tasks inside the click handler that called us.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

}  // namespace platform::window
