// A titled card of event-log lines, newest first: the market view's "Events"
// and the new-listings panel's "Detections".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "platform/ui/element.hpp"

namespace tolvane::components::event_log {

using tolvane_core::engine::EventKind;
using tolvane_core::engine::LogEvent;

// Same length and, line by line, the same time text, kind and text.
bool log_events_eq(std::span<const LogEvent> a, std::span<const LogEvent> b);

struct EventLogProps {
  std::string title{};
  std::vector<LogEvent> events{};  // shown in this order

  bool operator==(const EventLogProps& other) const {
    return title == other.title && log_events_eq(events, other.events);
  }
};

// "ev opp", "ev stale", "ev conn", "ev listing".
std::string_view line_classes(EventKind kind);

platform::ui::Element EventLog(const EventLogProps& props);

}  // namespace tolvane::components::event_log
