// The component tree of one page: mounts the root, re-renders the instances
// whose signals changed, diffs each render against the mounted tree and hands
// the host one batch of edits per flush; turns the page's event reports into
// handler calls and its script messages into values for the waiting tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"

namespace platform::ui {

class HostPort;

namespace detail {
class RuntimeImpl;
}

// An event as the page reports it: the handlers it found from the target up
// (the page has applied preventDefault and stopped at stopPropagation), the
// target node, and what the target field holds.
struct PageEvent {
  std::string type;
  std::vector<std::uint32_t> handlers;
  std::uint32_t target = 0;
  std::optional<std::string> value;
  std::string key;
};

class Runtime {
 public:
  explicit Runtime(HostPort& host);
  ~Runtime();  // drops every instance: tasks cancelled, drop hooks run
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Mounts `root` under the page's body and flushes the first batch.
  void mount(Element root, Contexts contexts = {});
  // Drops the whole tree (the page is emptied in one batch).
  void unmount();

  // Re-renders what is dirty, sends the batch (nothing when nothing changed)
  // and runs the effects that are due. Posted by signal writes; hosts call it
  // after anything else that may have changed state.
  void flush();

  void dispatch(const PageEvent& event);
  void script_message(std::uint64_t script, std::string json);
  void script_failed(std::uint64_t script, const std::string& message);

  // Component renders so far, for tests and benchmarks.
  std::uint64_t renders() const;

 private:
  std::shared_ptr<detail::RuntimeImpl> impl_;
};

}  // namespace platform::ui
