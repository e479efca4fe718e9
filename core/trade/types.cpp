#include "core/trade/types.hpp"

#include <fmt/format.h>

namespace tolvane_core::trade {

namespace {

// The text in double quotes with quotes, backslashes and control characters
// escaped, so a message reads back unambiguously in a log line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

const char* side_name(TradeSide side) { return side == TradeSide::Sell ? "Sell" : "Buy"; }

std::string TradeStatus::fmt_debug() const {
  switch (kind) {
    case Kind::Quoting: return "Quoting";
    case Kind::Simulating: return "Simulating";
    case Kind::Confirming: return "Confirming";
    case Kind::Simulated: return "Simulated";
    case Kind::Confirmed: return "Confirmed";
    case Kind::Rejected: return "Rejected(" + quoted(text) + ")";
    case Kind::Failed: return "Failed(" + quoted(text) + ")";
  }
  return "Quoting";
}

}  // namespace tolvane_core::trade
