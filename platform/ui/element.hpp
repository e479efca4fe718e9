// What a component returns: a tree of elements (tags with attributes, event
// handlers and children), texts, fragments and child components. An Element
// is a plain value; the runtime diffs each new tree against the one mounted
// before and sends the page only what changed.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::ui {

// A list item's identity among its siblings: text or integer. An item that
// keeps its key keeps its component instances (and their state) when it moves.
using Key = std::variant<std::monostate, std::string, std::int64_t>;

// A callable prop compared by identity: two callbacks are equal only when they
// are copies of the same one, so a component handed a fresh callback renders
// again, and one handed the same callback may skip its render.
template <class Signature>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Callback> && std::is_invocable_r_v<R, F&, Args...>)
  Callback(F f)  // NOLINT: implicit, so a lambda can stand where a Callback is expected
      : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(f))) {}

  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  explicit operator bool() const { return fn_ != nullptr; }
  bool operator==(const Callback& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

// What the page reports about one event.
struct Event {
  std::string type;          // "click", "input", "submit", "keydown"
  std::string value;         // the value the target field holds (the text typed so far, for input)
  std::string key;           // the key's value, for keydown ("Enter", "Escape", "a")
  std::uint32_t target = 0;  // the node the event happened on
};

// The page must decide these while the event is being dispatched, before any
// handler has run on this side, so they are declared with the handler.
struct Listen {
  bool prevent_default = false;   // e.g. a form's submit that must not navigate
  bool stop_propagation = false;  // handlers on ancestors do not run
};

using Handler = std::function<void(const Event&)>;

class Element;

namespace detail {

class RuntimeImpl;

struct Listener {
  std::string type;
  std::shared_ptr<const Handler> handler;
  Listen flags;
};

// A child component with its props, type-erased.
class ComponentBase {
 public:
  virtual ~ComponentBase() = default;
  using TypeId = void (*)();
  virtual TypeId type() const = 0;  // the component function: same function, same type
  virtual bool same_props(const ComponentBase& other) const = 0;  // other has the same type
  virtual Element render() const = 0;
};

template <class P>
class ComponentOf final : public ComponentBase {
 public:
  using Fn = Element (*)(const P&);
  ComponentOf(Fn fn, P props) : fn_(fn), props_(std::move(props)) {}
  TypeId type() const override { return reinterpret_cast<TypeId>(fn_); }
  bool same_props(const ComponentBase& other) const override {
    return props_ == static_cast<const ComponentOf&>(other).props_;
  }
  Element render() const override;

 private:
  Fn fn_;
  P props_;
};

class ComponentNoProps final : public ComponentBase {
 public:
  using Fn = Element (*)();
  explicit ComponentNoProps(Fn fn) : fn_(fn) {}
  TypeId type() const override { return reinterpret_cast<TypeId>(fn_); }
  bool same_props(const ComponentBase&) const override { return true; }
  Element render() const override;

 private:
  Fn fn_;
};

}  // namespace detail

class Element {
 public:
  enum class Kind : std::uint8_t { Empty, Text, Tag, Fragment, Component };
  using Attribute = std::pair<std::string, std::string>;

  Element() = default;  // renders nothing

  static Element tag(std::string name);
  static Element text_node(std::string text);
  static Element fragment(std::vector<Element> children);
  static Element component(std::shared_ptr<const detail::ComponentBase> component);

  // Attributes keep the order they are first set in; setting one again
  // replaces its value. Names that are not plain attribute names, and "on…"
  // names (handlers go through on()), are dropped.
  Element& attr(std::string name, std::string value) &;
  Element&& attr(std::string name, std::string value) && { return std::move(attr(std::move(name), std::move(value))); }
  // A boolean attribute such as disabled: present exactly when `on` holds.
  Element& flag(std::string name, bool on) &;
  Element&& flag(std::string name, bool on) && { return std::move(flag(std::move(name), on)); }
  Element& cls(std::string classes) & { return attr("class", std::move(classes)); }
  Element&& cls(std::string classes) && { return std::move(cls(std::move(classes))); }
  Element& style(std::string css) & { return attr("style", std::move(css)); }
  Element&& style(std::string css) && { return std::move(style(std::move(css))); }
  Element& title(std::string t) & { return attr("title", std::move(t)); }
  Element&& title(std::string t) && { return std::move(title(std::move(t))); }

  Element& key(std::string k) &;
  Element&& key(std::string k) && { return std::move(key(std::move(k))); }
  Element& key(std::int64_t k) &;
  Element&& key(std::int64_t k) && { return std::move(key(k)); }

  // Appends a text child (always escaped).
  Element& text(std::string t) &;
  Element&& text(std::string t) && { return std::move(text(std::move(t))); }
  // Appends style-sheet text to a style element; ignored on any other tag.
  Element& raw(std::string css) &;
  Element&& raw(std::string css) && { return std::move(raw(std::move(css))); }
  // Appends a child, or a list of children as one slot (a keyed list keeps its
  // own identity space and does not shift the siblings after it).
  Element& add(Element child) &;
  Element&& add(Element child) && { return std::move(add(std::move(child))); }
  Element& add(std::vector<Element> children) &;
  Element&& add(std::vector<Element> children) && { return std::move(add(std::move(children))); }
  // Appends a child that is there only while `shown`. Absent, it still holds
  // its slot (an empty one, rendering nothing), so the siblings after it keep
  // their places, their page nodes and their state when it comes and goes.
  // `child` is an element or a callable making one, called only when shown.
  template <class C>
  Element& add_if(bool shown, C&& child) & {
    if constexpr (std::is_invocable_r_v<Element, C&>) {
      return add(shown ? Element(std::forward<C>(child)()) : Element());
    } else {
      return add(shown ? Element(std::forward<C>(child)) : Element());
    }
  }
  template <class C>
  Element&& add_if(bool shown, C&& child) && {
    return std::move(add_if(shown, std::forward<C>(child)));
  }

  // One handler per event type; a second one for the same type replaces it.
  template <class F>
  Element& on(std::string type, F&& f, Listen flags = {}) & {
    return on_(std::move(type), make_handler(std::forward<F>(f)), flags);
  }
  template <class F>
  Element&& on(std::string type, F&& f, Listen flags = {}) && {
    return std::move(on(std::move(type), std::forward<F>(f), flags));
  }
  template <class F>
  Element&& on_click(F&& f, Listen flags = {}) && { return std::move(*this).on("click", std::forward<F>(f), flags); }
  template <class F>
  Element&& on_input(F&& f, Listen flags = {}) && { return std::move(*this).on("input", std::forward<F>(f), flags); }
  template <class F>
  Element&& on_submit(F&& f, Listen flags = {}) && { return std::move(*this).on("submit", std::forward<F>(f), flags); }
  template <class F>
  Element&& on_keydown(F&& f, Listen flags = {}) && { return std::move(*this).on("keydown", std::forward<F>(f), flags); }

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::Empty; }
  const std::string& name() const { return name_; }  // the tag, or the text
  const Key& key() const { return key_; }
  bool is_raw() const { return raw_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }
  const std::vector<detail::Listener>& listeners() const { return listeners_; }
  const std::vector<Element>& children() const { return children_; }
  std::vector<Element>& children() { return children_; }
  const std::shared_ptr<const detail::ComponentBase>& component_ptr() const { return component_; }

  // Deep equality; handlers compare by identity, child components by type and props.
  bool operator==(const Element& other) const;

 private:
  template <class F>
  static Handler make_handler(F&& f) {
    if constexpr (std::is_invocable_v<F&, const Event&>) {
      return Handler(std::forward<F>(f));
    } else {
      static_assert(std::is_invocable_v<F&>, "a handler takes the Event or nothing");
      return [g = std::forward<F>(f)](const Event&) mutable { g(); };
    }
  }
  Element& on_(std::string type, Handler handler, Listen flags);
  friend class detail::RuntimeImpl;

  Kind kind_ = Kind::Empty;
  bool raw_ = false;
  std::string name_;
  Key key_;
  std::vector<Attribute> attrs_;
  std::vector<detail::Listener> listeners_;
  std::vector<Element> children_;
  std::shared_ptr<const detail::ComponentBase> component_;
};

// Builders.
inline Element el(std::string tag) { return Element::tag(std::move(tag)); }
inline Element text(std::string t) { return Element::text_node(std::move(t)); }
inline Element fragment(std::vector<Element> children) { return Element::fragment(std::move(children)); }

// A child component: `fn` renders `props`. The parent's re-render renders the
// child again only when the props differ (the props type's own ==).
template <class P>
  requires std::equality_comparable<P>
Element component(Element (*fn)(const P&), P props) {
  return Element::component(std::make_shared<const detail::ComponentOf<P>>(fn, std::move(props)));
}
template <class P>
  requires std::equality_comparable<P> && std::default_initializable<P>
Element component(Element (*fn)(const P&)) {
  return component(fn, P{});
}
// A component without props renders again only when a signal it reads changes.
inline Element component(Element (*fn)()) {
  return Element::component(std::make_shared<const detail::ComponentNoProps>(fn));
}

template <class P>
Element detail::ComponentOf<P>::render() const {
  return fn_(props_);
}
inline Element detail::ComponentNoProps::render() const { return fn_(); }

}  // namespace platform::ui
