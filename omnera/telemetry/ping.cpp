/*
 * Runs a background loop that turns queued event lines into GET requests. run_telemetry settles
 * the shell environment before it asks about consent or opt-out, then calls send_cycle at
 * intervals while telemetry is enabled. Each batch is read from the folder, serialised, encoded
 * into the query and removed only after the request has been answered. A lock shared by the whole
 * process covers those steps, so concurrent cycles cannot take the same lines.
 */
#include "omnera/telemetry/ping.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "omnera/folders.hpp"
#include "omnera/http.hpp"
#include "omnera/site.hpp"
#include "omnera/telemetry/state.hpp"
#include "platform/json/write.hpp"
#include "platform/rt/blocking.hpp"
#include "platform/rt/channel.hpp"
#include "platform/rt/runtime.hpp"

namespace omnera::telemetry {

namespace {

// One ping task at a time holds a batch from reading it to removing it, so
// that no line is sent twice. A channel of one slot is the asynchronous
// mutex: a full slot is the lock held.
struct SendLock {
  std::pair<platform::rt::Sender<bool>, platform::rt::Receiver<bool>> slot = platform::rt::channel<bool>(1);
  std::mutex receiver_mutex;
};

SendLock& send_lock() {
  static SendLock lock;
  return lock;
}

class SendLockGuard {
 public:
  SendLockGuard() = default;
  SendLockGuard(const SendLockGuard&) = delete;
  SendLockGuard& operator=(const SendLockGuard&) = delete;
  // Empties the slot, which lets the next waiting sender in. try_recv does not wait, as suits a
  // destructor, which cannot co_await. The mutex keeps two guards from using the receiver
  // together.
  ~SendLockGuard() {
    SendLock& lock = send_lock();
    std::lock_guard guard(lock.receiver_mutex);
    (void)lock.slot.second.try_recv();
  }
};

std::atomic<bool> launch_tracked{false};

nlohmann::json event_object(const Line& line) {
  nlohmann::json out = nlohmann::json::object();
  out["av"] = line.av;
  out["l"] = line.l;
  out["n"] = line.n;
  if (!line.p.empty()) out["p"] = line.p;
  out["t"] = line.t;
  return out;
}

}  // namespace

std::string ping_json(const Batch& batch, std::string_view app_id, std::uint64_t now) {
  nlohmann::json events = nlohmann::json::array();
  for (const Line& line : batch.lines) events.push_back(event_object(line));
  // nlohmann's default object keeps its keys sorted, so the order of these assignments does not
  // affect the output.
  nlohmann::json ping = nlohmann::json::object();
  ping["app"] = std::string(app_id);
  ping["arch"] = std::string(build_arch());
  ping["events"] = std::move(events);
  ping["install_id"] = batch.install_id;
  ping["os"] = "linux";
  ping["sent_at"] = utc_timestamp(now);
  ping["v"] = 1;
  return platform::json::compact(ping);
}

std::string base64url(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // The computed length counts the terminating zero, which is cut here: one input byte gives a
  // buffer of 3 and a result of 2 characters.
  out.resize(out.find('\0'));
  return out;
}

std::string ping_url(std::string_view address, std::string_view encoded) {
  std::string url(address);
  // "/ping" becomes "/ping?b=...", while "/ping?x=1" becomes "/ping?x=1&b=...".
  url += address.find('?') == std::string_view::npos ? "?" : "&";
  url += "b=";
  url += encoded;
  return url;
}

std::string ping_address() { return site_url() + "/ping"; }

boost::asio::awaitable<std::size_t> send_cycle(std::filesystem::path folder, const AppInfo* app,
                                               std::string address, std::uint64_t now,
                                               std::chrono::milliseconds request_timeout) {
  std::size_t sent = 0;
  if (!app) co_return sent;
  for (std::size_t n = 0; n < BATCHES_PER_CYCLE; ++n) {
    auto acquire = send_lock().slot.first.send(true);
    if (!co_await std::move(acquire)) co_return sent;
    // Made only after the slot has been filled, since its destructor empties the slot whoever
    // filled it. It ends with each pass, so another task may take a turn between batches.
    SendLockGuard held;
    std::optional<Batch> batch = read_batch(folder, now);
    if (!batch) co_return sent;
    const std::string url = ping_url(address, base64url(ping_json(*batch, app->id, now)));
    auto request = http::get(app, url, "telemetry", request_timeout);
    std::optional<std::string> answered = co_await std::move(request);
    if (!answered) co_return sent;
    // Removal goes by count, so the lock must still be held from the read above.
    remove_sent(folder, batch->lines.size());
    ++sent;
  }
  co_return sent;
}

boost::asio::awaitable<void> run_telemetry(std::function<void()> show_consent, bool with_telemetry,
                                           PingTiming timing) {
  // Nothing of the shared library runs for a process that never said which
  // application it is.
  if (!with_telemetry || !app_info()) co_return;
  if (!shell_env_ready()) {
    ShellEnv env;
    try {
      auto loading = platform::rt::spawn_blocking([names = opt_out_vars()] { return load_shell_env(names); });
      env = co_await std::move(loading);
    } catch (...) {
      // Cancellation must end the task; after any other failure it goes on with an empty
      // environment.
      if (platform::rt::is_operation_aborted(std::current_exception())) throw;  // the task is being dropped
      env.clear();
    }
    set_shell_env(std::move(env));
  }
  if (!launch_tracked.exchange(true)) track(AppStarted{});
  if (!consent_answer() && !opted_out() && show_consent) show_consent();

  co_await platform::rt::sleep(timing.first_wait);
  // With cycles at 2, passes 0 and 1 run; a pass counts even when telemetry is off and nothing is
  // sent.
  for (std::size_t done = 0; !timing.cycles || done < *timing.cycles; ++done) {
    auto folder = telemetry_dir();
    if (folder && telemetry_enabled(*folder)) {
      auto cycle = send_cycle(*folder, app_info(), ping_address(), now_seconds(), timing.request_timeout);
      co_await std::move(cycle);
    }
    co_await platform::rt::sleep(timing.cycle);
  }
}

}  // namespace omnera::telemetry
