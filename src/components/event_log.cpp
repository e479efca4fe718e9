/*
 * Renders a list of events as a titled card, one list item per event in the order given, with the
 * event's kind choosing the item's style. The equality helper serves the props comparison, and
 * EventLog keeps no state of its own.
 */
#include "src/components/event_log.hpp"

#include <algorithm>
#include <cstdint>

namespace tolvane::components::event_log {

using platform::ui::el;
using platform::ui::Element;

bool log_events_eq(std::span<const LogEvent> a, std::span<const LogEvent> b) {
  return std::ranges::equal(a, b, [](const LogEvent& x, const LogEvent& y) {
    return x.at == y.at && x.kind == y.kind && x.text == y.text;
  });
}

// There is no default case, so a compiler can warn when a new kind is left out; the plain "ev"
// covers a value outside the named ones.
std::string_view line_classes(EventKind kind) {
  switch (kind) {
    case EventKind::Edge: return "ev opp";
    case EventKind::Stale: return "ev stale";
    case EventKind::Connection: return "ev conn";
    case EventKind::Listing: return "ev listing";
  }
  return "ev";
}

Element EventLog(const EventLogProps& props) {
  Element card = el("div").cls("card events").add(el("h3").text(props.title));
  card.add_if(props.events.empty(), [] { return el("p").cls("muted").text("Nothing yet."); });
  // Keys count from the oldest line, so a line keeps its key (and its page
  // node) while newer events are pushed in front of it.
  const auto n = static_cast<std::int64_t>(props.events.size());
  std::vector<Element> lines;
  lines.reserve(props.events.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const LogEvent& event = props.events[static_cast<std::size_t>(i)];
    // Three events get the keys 3, 2, 1. After one more is pushed in front the keys are 4, 3, 2,
    // 1, and the older lines keep theirs.
    lines.push_back(el("li")
                        .key(std::to_string(n - i))
                        .cls(std::string(line_classes(event.kind)))
                        .add(el("span").cls("ev-time").text(event.at))
                        .add(el("span").text(event.text)));
  }
  card.add(el("ul").add(std::move(lines)));
  return card;
}

}  // namespace tolvane::components::event_log
