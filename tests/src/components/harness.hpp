// Test roots for the window's components: one component mounted in a
// headless page with its props in a signal (set them to re-render), and the
// context values `App` provides (the market command channel, the tab, the
// assistant window's flag).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt/channel.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/runtime.hpp"
#include "src/components/mod.hpp"

namespace tolvane::components::testing {

namespace ui = platform::ui;
using tolvane_core::market::MarketCmd;

// The context values of the window's root, with the receiving end of the
// command channel kept here so a test can read what was sent.
struct AppContexts {
  explicit AppContexts(std::size_t capacity = 16) {
    auto [tx, rx] = platform::rt::channel<MarketCmd>(capacity);
    market_cmd_tx = std::move(tx);
    market_cmd_rx = std::move(rx);
  }
  MarketCmdTx market_cmd_tx;
  platform::rt::Receiver<MarketCmd> market_cmd_rx;
  TabCell tab{Tab::MarketView};
  mcp::McpOpen mcp_open{ui::Signal<bool>(false)};

  ui::Contexts contexts() const { return ui::Contexts().add(market_cmd_tx).add(tab).add(mcp_open); }

  // Everything queued so far, oldest first.
  std::vector<MarketCmd> sent() {
    std::vector<MarketCmd> out;
    while (auto cmd = market_cmd_rx.try_recv()) out.push_back(std::move(*cmd));
    return out;
  }
};

template <class P, ui::Element (*Fn)(const P&)>
class Mounted {
 public:
  explicit Mounted(P props, ui::Contexts contexts = {}) : props_(std::move(props)) {
    current() = &props_;
    root_renders_ = 0;
    host.mount(ui::component(&root), std::move(contexts));
  }
  ~Mounted() {
    host.unmount();
    current() = nullptr;
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  void set(P props) {
    props_.set(std::move(props));
    host.poll();
  }
  const P& props() const { return props_.peek(); }
  // Renders of the component under test (the root's own are not counted).
  std::uint64_t renders() { return host.runtime().renders() - root_renders_; }

  ui::HeadlessHost host;

 private:
  static ui::Signal<P>*& current() {
    static ui::Signal<P>* signal = nullptr;
    return signal;
  }
  static ui::Element root() {
    ++root_renders_;
    return ui::component(Fn, current()->get());
  }
  static inline std::uint64_t root_renders_ = 0;
  ui::Signal<P> props_;
};

// The keys of a list slot of an element tree (a fragment's children).
inline std::vector<std::string> keys_of(const ui::Element& list) {
  std::vector<std::string> keys;
  for (const ui::Element& item : list.children()) {
    const ui::Key& k = item.key();
    if (const auto* s = std::get_if<std::string>(&k)) keys.push_back(*s);
    else if (const auto* i = std::get_if<std::int64_t>(&k)) keys.push_back(std::to_string(*i));
    else keys.push_back("");
  }
  return keys;
}

// The first descendant (depth first) with this tag.
inline const ui::Element* find_tag(const ui::Element& e, std::string_view tag) {
  for (const ui::Element& c : e.children()) {
    if (c.kind() == ui::Element::Kind::Tag && c.name() == tag) return &c;
    if (const ui::Element* found = find_tag(c, tag)) return found;
  }
  return nullptr;
}

}  // namespace tolvane::components::testing
