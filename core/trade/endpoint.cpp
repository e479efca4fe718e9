/*
 * Splits an address by hand and answers from the pieces. parse_endpoint lower-cases scheme and
 * host, so the later comparisons can be exact; the display functions rebuild their text from the
 * same parts, which leaves out credentials, path and query.
 */
#include "core/trade/endpoint.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tolvane_core::trade {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::optional<EndpointParts> parse_endpoint(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  EndpointParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the credentials, so a password containing one does not spill into the host.
  // For u:p@Node:8899/x the host is node and the port 8899.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Brackets are handled first because an IPv6 host has colons of its own: [::1]:8899 gives ::1
  // and 8899. After the closing bracket only a port may follow.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return std::nullopt;
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  if (port) parts.port = std::string(*port);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || is_ipv4_loopback(host);
}

std::string endpoint_host(std::string_view url) {
  auto parts = parse_endpoint(url);
  if (!parts) return std::string(url);
  // Puts back the brackets that parsing took off an IPv6 host; without them the port could not be
  // told apart.
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (parts->port) host += ":" + *parts->port;
  return host;
}

std::string endpoint_origin(std::string_view url) {
  auto parts = parse_endpoint(url);
  // endpoint_host would return unparsed text whole, access tokens included, so a fixed phrase is
  // used instead.
  if (!parts) return "the configured endpoint";
  return parts->scheme + "://" + endpoint_host(url);
}

std::optional<std::string> live_endpoint_refusal(std::string_view url) {
  auto parts = parse_endpoint(url);
  if (parts && parts->scheme == "https") return std::nullopt;
  if (parts && parts->scheme == "http" && is_loopback_host(parts->host)) return std::nullopt;
  return fmt::format(
      "rpc_url {} is not https: anyone on the way could forge its answers, so live trading stays off (dry runs go on)",
      parts ? endpoint_origin(url) : std::string("(unreadable address)"));
}

}  // namespace tolvane_core::trade
