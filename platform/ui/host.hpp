// What a host gives the runtime: a UI thread with an executor, a page that
// applies edit batches and runs scripts, a clipboard and a link opener. The
// headless host and the window host implement it; components never see it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/rt/error.hpp"
#include "platform/ui/edits.hpp"

namespace platform::ui {

class HostPort {
 public:
  virtual ~HostPort() = default;

  // Thread-safe: `fn` runs soon on the UI thread, never inside this call.
  virtual void post(std::function<void()> fn) = 0;
  // The same, as a function other threads may keep: after the host is gone
  // it does nothing.
  virtual std::function<void(std::function<void()>)> poster() = 0;
  // One render's edits, in order.
  virtual void apply(const Batch& batch) = 0;
  // Runs `body` as the body of an async function in the page, given the send
  // function that reports values back for `script` (0: nobody listens).
  virtual void evaluate(std::uint64_t script, const std::string& body) = 0;
  virtual rt::Result<void> write_clipboard(const std::string& text) = 0;
  virtual void open_external(const std::string& target) = 0;
  // The UI thread's executor: component-bound tasks run on it.
  virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace platform::ui
