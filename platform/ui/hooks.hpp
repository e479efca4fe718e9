// State of a mounted component. Hooks are called in a component's body, on
// every render, always in the same order: the n-th hook call of a render
// finds what the n-th call of the first render created.
//
// Signals are reactive cells: a component (or effect) that reads one with
// get() runs again when it is set; peek() reads without subscribing. Setting a
// signal always notifies, whether or not the value changed: callers that want
// "only when different" compare first. Everything here lives on the UI thread;
// other threads reach it only through the host's post function (use_post).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/rt/error.hpp"
#include "platform/ui/element.hpp"

namespace platform::ui {

namespace detail {

class Observer;

struct Subscription {
  Observer* raw;
  std::weak_ptr<Observer> observer;
  std::uint64_t epoch;
};

class CellBase {
 public:
  void track() const;  // subscribes the component or effect that is running, if any
  void notify();       // schedules every live subscriber to run again

 private:
  mutable std::vector<Subscription> subscribers_;
};

template <class T>
struct Cell : CellBase {
  explicit Cell(T v) : value(std::move(v)) {}
  T value;
};

// The slot of the running component's current hook: made by `make` on the
// first render, found again later. Throws std::logic_error outside a render
// or when the hook order changed.
void* hook_slot(const std::type_info& type, const std::function<std::shared_ptr<void>()>& make);

void* find_context(std::type_index type);  // nearest provider of the running component, or null
void* provide(std::type_index type, std::shared_ptr<void> value);  // hook
[[noreturn]] void missing_context(const char* type_name);

}  // namespace detail

template <class T>
class Signal {
 public:
  Signal() = default;  // no cell; only for default-constructed props
  explicit Signal(T initial) : cell_(std::make_shared<detail::Cell<T>>(std::move(initial))) {}

  // Reads and subscribes the running component or effect. The reference is
  // valid until the next set().
  const T& get() const {
    cell_->track();
    return cell_->value;
  }
  T operator()() const { return get(); }
  const T& peek() const { return cell_->value; }

  void set(T value) const {
    cell_->value = std::move(value);
    cell_->notify();
  }
  template <class F>
  void update(F&& f) const {
    std::forward<F>(f)(cell_->value);
    cell_->notify();
  }

  explicit operator bool() const { return cell_ != nullptr; }
  bool operator==(const Signal& other) const { return cell_ == other.cell_; }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

// A value made once, on the first render, and kept for the life of the
// instance; changing it re-renders nothing.
template <class F>
auto& use_once(F&& init) {
  using T = std::invoke_result_t<F&>;
  void* slot = detail::hook_slot(typeid(T), [&] { return std::static_pointer_cast<void>(std::make_shared<T>(init())); });
  return *static_cast<T*>(slot);
}

template <class T>
Signal<T> use_signal(T initial) {
  return use_once([&] { return Signal<T>(std::move(initial)); });
}
template <class F>
auto use_signal_with(F&& init) {
  using T = std::invoke_result_t<F&>;
  return use_once([&] { return Signal<T>(init()); });
}

// Context values: provided by a component for itself and everything under
// it (or by the host at launch), looked up by type from the nearest provider.
template <class T>
T& provide_context(T value) {
  return *static_cast<T*>(
      detail::provide(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::make_shared<T>(std::move(value)))));
}
template <class T>
T* try_use_context() {
  return static_cast<T*>(detail::find_context(std::type_index(typeid(T))));
}
template <class T>
T& use_context() {
  T* found = try_use_context<T>();
  if (!found) detail::missing_context(typeid(T).name());
  return *found;
}

// Context values handed to the root at launch, in order.
class Contexts {
 public:
  template <class T>
  Contexts& add(T value) & {
    entries_.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::make_shared<T>(std::move(value))));
    return *this;
  }
  template <class T>
  Contexts&& add(T value) && {
    return std::move(add(std::move(value)));
  }
  const std::vector<std::pair<std::type_index, std::shared_ptr<void>>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

// Runs `fn` after the render's edits have reached the page, and again after
// every change of a signal it read with get(). The latest render's `fn` is
// the one that runs. Effects run in render order, hook order within one
// component.
void use_effect(std::function<void()> fn);

// Runs `fn` once when the instance is dropped: after the instances under it
// have been dropped and after its tasks have been cancelled, in the order the
// hooks were called.
void use_drop(std::function<void()> fn);

// Evaluates a page script without waiting for it. The script is the body of
// an async function, so it may await.
void run_script(std::string script);

// The host's clipboard (the system's in the window).
rt::Result<void> write_clipboard(const std::string& text);

// Hands a web address (or a file to open) to the system's default handler.
// The host refuses anything but http, https, mailto and file targets.
void open_external(const std::string& target);

// A thread-safe way back onto the UI thread: `post(fn)` runs fn there soon.
using Post = std::function<void(std::function<void()>)>;
Post use_post();

}  // namespace platform::ui
