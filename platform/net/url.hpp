// Percent-encoding for the pieces of a URL that come from data (a symbol in a
// path, a search text in a query), so that a value can never change the shape
// of the URL it is put into.
#pragma once

#include <string>
#include <string_view>

namespace platform::net {

// One path segment: every byte but the unreserved characters (A-Z a-z 0-9
// - . _ ~) becomes %XX, so "/", "?", "#" and "%" cannot escape the segment.
// The segments "." and ".." are written "%2E" and "%2E%2E": the URL
// normaliser would otherwise resolve them as steps up the path.
std::string percent_encode_path_segment(std::string_view segment);

// A query name or value: every byte but the unreserved characters becomes
// %XX, a space included (%20), so "&", "=", "+" and "#" stay data.
std::string percent_encode_query(std::string_view value);

// The reverse, for reading what a client sent: %XX becomes the byte (a "%"
// without two hex digits after it is kept as it is), and "+" becomes a space
// when `plus_is_space` (the form encoding of query strings).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Appends "name=value" to the query of `url` (before any fragment), both
// encoded with percent_encode_query, with "?" or "&" as the URL needs.
void append_query(std::string& url, std::string_view name, std::string_view value);

}  // namespace platform::net
