/*
 * Turns the text of a log filter into directives, each a target with a numeric level, and chooses
 * between an environment value and its fallback. parse() cuts the text at commas and gives up on
 * all of it at the first malformed piece. It leaves the directives sorted by target length and the
 * highest level noted, which is the state Filter::enabled() needs to stop at its first covering
 * directive.
 */
#include "platform/log/filter.hpp"

#include <algorithm>

namespace platform::log {
namespace {

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  // One digit maps straight to its level, so "3" gives 3. "6" falls through, matches no name below
  // and is refused.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, int> names[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Module paths: letters, digits, '_', '-' and the "::" between them.
bool valid_target(std::string_view s) {
  // all_of is true for an empty range, so without this test "=info" would pass as a directive.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  // Overwrites the level of a target already listed, so "a=info,a=debug" leaves one directive at
  // level 4.
  auto add = [&](std::string target, int level) {
    for (Directive& d : filter.directives_) {
      if (d.target == target) {
        d.level = level;
        return;
      }
    }
    filter.directives_.push_back({std::move(target), level});
  };

  std::size_t start = 0;
  // The bound is inclusive because a trailing comma leaves start equal to the size: "info," runs a
  // second round on an empty piece, then start is 6 and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view directive = trim_blanks(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;  // "info,,warn" and a trailing comma are harmless

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that is no level is refused rather than taken as a
      // target: "warning" would otherwise switch every other line off.
      const auto level = parse_level(directive);
      if (!level) return std::nullopt;
      add("", *level);
      continue;
    }
    const std::string_view target = trim_blanks(directive.substr(0, eq));
    const auto level = parse_level(trim_blanks(directive.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    add(std::string(target), *level);
  }
  if (filter.directives_.empty()) return std::nullopt;

  // Filter::enabled() takes the first directive that covers a target, so longer targets must come
  // before the shorter ones that would cover it too.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // With "info,net=debug" this becomes 4, and a trace line is turned down without a scan of the
  // directives.
  for (const Directive& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

Filter Filter::from_env_value(const char* value, std::string_view fallback) {
  if (value != nullptr) {
    if (auto filter = parse(value)) return *std::move(filter);
  }
  if (auto filter = parse(fallback)) return *std::move(filter);
  // Dereferenced without a check because this literal is a valid bare level.
  return *parse("info");
}

bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

}  // namespace platform::log
