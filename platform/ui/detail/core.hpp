// The runtime's inner types, shared by its source files (not by components).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/ui/edits.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui::detail {

class RuntimeImpl;

// Something whose run reads signals: a component's render or an effect.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  virtual ~Observer() = default;
  virtual void invalidate() = 0;  // a signal it read during its last run has been set
  std::uint64_t epoch = 0;        // bumped at the start of every run; older subscriptions are stale
};

// The observer whose reads are being recorded on this thread.
Observer*& current_observer();

class ObserverScope {
 public:
  explicit ObserverScope(Observer* o) : saved_(current_observer()) {
    if (o) ++o->epoch;
    current_observer() = o;
  }
  ~ObserverScope() { current_observer() = saved_; }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  Observer* saved_;
};

// The tasks of one instance; defined where tasks are (task.cpp).
class TaskScope {
 public:
  virtual ~TaskScope() = default;
  virtual void cancel() = 0;
};

// Where a script's messages go; defined in task.cpp.
class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  virtual void deliver(std::string json) = 0;
  virtual void close() = 0;
};

struct Fiber;
struct Instance;

struct Effect final : Observer {
  RuntimeImpl* runtime = nullptr;
  std::function<void()> fn;
  bool queued = false;
  bool alive = true;
  void invalidate() override;
  void run();
};

struct HookSlot {
  const std::type_info* type;
  std::shared_ptr<void> value;
};

struct Instance final : Observer {
  RuntimeImpl* runtime = nullptr;
  Fiber* fiber = nullptr;
  Instance* parent = nullptr;  // nearest enclosing instance: where context lookups go next
  std::shared_ptr<const ComponentBase> component;
  std::vector<HookSlot> hooks;
  std::size_t cursor = 0;
  bool first_render = true;
  bool dirty = false;
  bool mounted = true;
  int depth = 0;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> provided;
  std::vector<std::shared_ptr<Effect>> effects;
  std::vector<std::shared_ptr<std::function<void()>>> drops;
  std::shared_ptr<TaskScope> tasks;
  void invalidate() override;
};

struct FiberListener {
  std::string type;
  std::shared_ptr<const Handler> handler;
  Listen flags;
};

struct Fiber {
  Element::Kind kind = Element::Kind::Empty;
  Fiber* parent = nullptr;
  Key key;
  std::uint32_t id = 0;  // the page node, for Text and Tag
  bool svg = false;
  bool raw = false;
  std::string name;  // tag, or text
  std::vector<Element::Attribute> attrs;
  std::vector<FiberListener> listeners;
  std::optional<std::string> page_value;  // what the page's field holds, as far as we know
  std::vector<std::unique_ptr<Fiber>> children;
  std::shared_ptr<Instance> instance;
};

// The running component on this thread (during its render), else null.
Instance*& current_instance();
// The runtime that page scripts, the clipboard and the link opener go to.
RuntimeImpl* current_runtime();
HostPort& host_of(RuntimeImpl& runtime);
Post poster_of(RuntimeImpl& runtime);
std::uint64_t register_script(RuntimeImpl& runtime, std::weak_ptr<ScriptSink> sink);
void unregister_script(RuntimeImpl& runtime, std::uint64_t id);

}  // namespace platform::ui::detail
