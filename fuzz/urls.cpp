// The URL pieces: a WebSocket address as the environment may give it, and
// the percent-encoding of data put into a path or a query. The first byte
// picks which.
#include <string>

#include "fuzz/fuzz.hpp"
#include "platform/net/url.hpp"
#include "platform/net/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = platform::net;
  // The selector byte must exist; with size 0, `size - 1` below would wrap around to a huge
  // length.
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto url = net::parse_ws_url(text);
      // Refusing the text is a valid outcome; only an accepted address has promises to keep.
      if (!url) break;
      FUZZ_CHECK(!url->host.empty() && url->port != 0, "a parsed address without host or port");
      FUZZ_CHECK(url->target.starts_with('/'), "a target without its slash");
      // The parts put together again give the same parts.
      const std::string again = std::string(url->tls ? "wss://" : "ws://") +
                                (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" +
                                std::to_string(url->port) + url->target;
      // A host with a colon in it, such as ::1, went back into brackets, or its own colons would
      // run into the one before the port.
      auto reparsed = net::parse_ws_url(again);
      FUZZ_CHECK(reparsed.has_value(), "%s does not parse", again.c_str());
      FUZZ_CHECK(*reparsed == *url, "%s parses to other parts", again.c_str());
      (void)url->host_header();
      (void)url->display();
      break;
    }
    case 1: {
      const std::string segment = net::percent_encode_path_segment(text);
      // A raw `/`, `?` or `#` would end the segment early, and a bare "." or ".." would be
      // resolved as a step within the path.
      FUZZ_CHECK(segment.find_first_of("/?#") == std::string::npos && segment != "." && segment != "..",
                 "a segment that escapes: %s", segment.c_str());
      FUZZ_CHECK(net::percent_decode(segment) == text, "the segment does not decode back");
      break;
    }
    case 2: {
      const std::string value = net::percent_encode_query(text);
      // These characters separate or end query pairs, and `+` can stand for a space.
      FUZZ_CHECK(value.find_first_of("&=+# ") == std::string::npos, "a query value that escapes: %s", value.c_str());
      FUZZ_CHECK(net::percent_decode(value, true) == text, "the value does not decode back");
      // The starting URL already has a fragment, so appending has to insert ahead of the `#`.
      std::string url = "https://example.test/p#frag";
      net::append_query(url, text, text);
      FUZZ_CHECK(url.ends_with("#frag"), "the query went after the fragment: %s", url.c_str());
      break;
    }
  }
  return 0;
}
