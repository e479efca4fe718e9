/*
 * Wraps an error by moving its old message to the front of the cause list, and joins such a chain
 * into one line of text.
 */
#include "platform/rt/error.hpp"

namespace platform::rt {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // The cast picks the && overload, which empties the copy and leaves this error intact.
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(std::move(message));
  for (auto& c : causes) chain.push_back(std::move(c));
  return Error(std::move(outer), std::move(chain));
}

std::string Error::full() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace platform::rt
