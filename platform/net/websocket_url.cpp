// Reading a ws:// or wss:// URL, kept apart from the connection code so that
// changing one does not rebuild the other.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "platform/net/websocket.hpp"

namespace platform::net {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

Error invalid(std::string_view url, std::string why) {
  return Error(fmt::format("invalid WebSocket URL ({})", url), {std::move(why)});
}

}  // namespace

// A colon in `host` marks an IPv6 literal, because parse_ws_url ends an unbracketed host at its
// first colon. With tls and host "::1", port 443 gives "[::1]" and port 9443 gives "[::1]:9443".
std::string WsUrl::host_header() const {
  std::uint16_t default_port = tls ? 443 : 80;
  bool literal_v6 = host.find(':') != std::string::npos;
  std::string shown = literal_v6 ? "[" + host + "]" : host;
  if (port == default_port) return shown;
  return fmt::format("{}:{}", shown, port);
}

std::string WsUrl::display() const {
  bool literal_v6 = host.find(':') != std::string::npos;
  std::string path = target.substr(0, target.find('?'));
  return fmt::format("{}://{}{}{}:{}{}", tls ? "wss" : "ws", literal_v6 ? "[" : "", host, literal_v6 ? "]" : "", port,
                     path);
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  for (char c : url) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the test below as a
    // control character.
    auto byte = static_cast<unsigned char>(c);
    // A space or control character could split the request line or a header
    // of the upgrade request.
    if (byte <= 0x20 || byte == 0x7F) return rt::fail(invalid(url, "the URL holds a space or a control character"));
  }

  WsUrl out;
  std::string_view rest;
  if (starts_with_ignoring_case(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (starts_with_ignoring_case(url, "ws://")) {
    rest = url.substr(5);
  } else {
    // Whatever precedes the first colon is reported as the scheme, so "localhost:80/ws" is an
    // unsupported scheme "localhost".
    auto colon = url.find(':');
    auto scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    return rt::fail(invalid(url, scheme.empty() ? std::string("no scheme (ws:// or wss://)")
                                                : fmt::format("unsupported scheme \"{}\"", scheme)));
  }

  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  auto authority_end = rest.find_first_of("/?");
  auto authority = rest.substr(0, authority_end);
  // The npos case needs its own branch, since substr throws when it starts past the end.
  auto target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return rt::fail(invalid(url, "user credentials in the URL are not supported"));
  }

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return rt::fail(invalid(url, "an unclosed \"[\" in the host"));
    out.host = std::string(authority.substr(1, close - 1));
    // Brackets hold an IPv6 address and nothing else; a host such as "["
    // could not even be written into a URL again.
    in6_addr address{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &address) != 1) {
      return rt::fail(invalid(url, "no IPv6 address in the \"[...]\" host"));
    }
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return rt::fail(invalid(url, "text after the host"));
      port_text = after.substr(1);
      if (port_text.empty()) return rt::fail(invalid(url, "an empty port"));
    }
  } else {
    // An IPv6 address without brackets fails further down: "::1" leaves an empty host, and
    // "fe80::1" leaves the port ":1".
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return rt::fail(invalid(url, "an empty port"));
    }
  }
  if (out.host.empty()) return rt::fail(invalid(url, "no host"));

  out.port = out.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught by `end`, while 70000 fits in
    // `value` and needs the range check.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return rt::fail(invalid(url, fmt::format("bad port \"{}\"", port_text)));
    }
    out.port = static_cast<std::uint16_t>(value);
  }

  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    // The split at "/" or "?" means the target begins with "/" here.
    out.target = std::string(target);
  }
  return out;
}

}  // namespace platform::net
