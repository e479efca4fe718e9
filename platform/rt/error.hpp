// Failures are values: an Error carries a message and the chain of causes
// that led to it, outermost first. "{}" prints the message alone and "{:#}"
// prints the message followed by every cause, joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::rt {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string message_) : message(std::move(message_)) {}
  Error(std::string message_, std::vector<std::string> causes_)
      : message(std::move(message_)), causes(std::move(causes_)) {}

  // Wraps this error under a new outer message: the old message becomes the
  // first cause.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // "message: cause: cause", the "{:#}" text.
  [[nodiscard]] std::string full() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// std::unexpected(Error{...}) spelled shorter at return sites.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace platform::rt

template <>
struct fmt::formatter<platform::rt::Error> {
  bool alternate = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for Error");
    return it;
  }

  template <class FormatContext>
  auto format(const platform::rt::Error& e, FormatContext& ctx) const {
    if (!alternate) return fmt::format_to(ctx.out(), "{}", e.message);
    return fmt::format_to(ctx.out(), "{}", e.full());
  }
};
