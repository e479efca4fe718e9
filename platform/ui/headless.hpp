// A host without a browser: it applies every batch to a tree of its own, so
// a test can read the page as HTML, find nodes with simple selectors, fire
// events the way the page script does (bubbling, preventDefault,
// stopPropagation), answer page scripts and let time pass for tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/error.hpp"
#include "platform/ui/edits.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"

namespace platform::ui {

class Runtime;
using NodeId = std::uint32_t;

class HeadlessHost {
 public:
  HeadlessHost();
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Mounts the root, then runs what became ready.
  void mount(Element root, Contexts contexts = {});
  void unmount();
  Runtime& runtime();

  // The page. Selectors: tag, .class, #id, [name] and [name="value"] joined
  // into compounds, compounds separated by blanks for descendants.
  std::string html() const;  // the body's content
  std::string html(NodeId node) const;
  std::string text(NodeId node) const;
  std::optional<std::string> attr(NodeId node, std::string_view name) const;
  std::string value(NodeId node) const;  // a field's value property
  NodeId find(std::string_view selector) const;  // the first match in document order, 0 when none
  std::vector<NodeId> find_all(std::string_view selector) const;
  bool exists(NodeId node) const;

  struct Dispatch {
    bool default_prevented = false;
    std::size_t handlers = 0;  // how many handlers the event reached
  };
  Dispatch click(NodeId node);
  Dispatch input(NodeId node, std::string value);  // the field now holds `value`, as after typing
  Dispatch submit(NodeId node);
  Dispatch keydown(NodeId node, std::string key);
  Dispatch click(std::string_view selector) { return click(must_find(selector)); }
  Dispatch input(std::string_view selector, std::string value) { return input(must_find(selector), std::move(value)); }
  Dispatch submit(std::string_view selector) { return submit(must_find(selector)); }

  // The batches the runtime sent, oldest first.
  const std::vector<Batch>& batches() const;
  std::size_t edits() const;  // edits in those batches
  void clear_batches();

  void poll();  // runs everything that is ready, renders included
  void run_for(std::chrono::milliseconds duration);
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  struct Evaluated {
    std::uint64_t script;  // 0 for fire-and-forget scripts
    std::string body;
  };
  const std::vector<Evaluated>& scripts() const;
  void send(std::uint64_t script, std::string json);  // as the script's send(value) would
  void fail_script(std::uint64_t script, std::string message);

  const std::vector<std::string>& clipboard() const;
  void fail_clipboard(std::optional<std::string> error);  // later writes fail with it
  const std::vector<std::string>& opened() const;

 private:
  NodeId must_find(std::string_view selector) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HTML text and attribute escaping, as the headless page writes it.
std::string escape_text(std::string_view text);
std::string escape_attribute(std::string_view value);

}  // namespace platform::ui
