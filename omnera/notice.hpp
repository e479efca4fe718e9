// A message from the maker's site, shown in the banners until the user
// dismisses it: the application's own notice file, else the shared one, "{app}"
// replaced by the display name; dismissed ids are kept in
// <local data>/hallicor/dismissed-notices.json. Nothing here reports an
// error: a failed request or an unreadable file is no notice.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "omnera/app.hpp"

namespace omnera::notice {

struct Notice {
  std::string id;                                     // what dismissal records
  std::optional<std::vector<std::string>> apps = {};  // the application ids it is for; none: every application
  std::string text;                                   // shown, "{app}" already replaced by the display name
  std::optional<std::string> link_text = {};          // the link button's label
  std::optional<std::string> url = {};                // the link's target; none: no link button

  bool operator==(const Notice&) const = default;
};

struct NoticeTiming {
  std::chrono::milliseconds first_wait = std::chrono::seconds(4);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
};

// A notice file's body: one object with a string "id" and "text", optional
// "apps" (strings), "link_text" and "url"; other keys skipped. Nothing when
// unreadable.
std::optional<Notice> parse_notice(std::string_view body);

// One GET (label "notice") and its parsing; nothing on any failure.
boost::asio::awaitable<std::optional<Notice>> fetch_notice(const AppInfo* app, std::string url,
                                                           std::chrono::milliseconds timeout);

// The notice when it is meant for `app_id` and not dismissed, with every
// "{app}" in its text replaced by `app_name`.
std::optional<Notice> pick_notice(Notice notice, std::string_view app_id, std::string_view app_name,
                                  const std::vector<std::string>& dismissed);

// <local data>/hallicor/dismissed-notices.json; nothing without the folder.
std::optional<std::filesystem::path> dismissed_path();

// The dismissed ids, oldest first; empty when the file is missing or is not
// an array of strings.
std::vector<std::string> load_dismissed();
std::vector<std::string> load_dismissed(const std::filesystem::path& file);

// Adds the id (once) to the dismissed list.
void dismiss_notice(const std::string& id);
void dismiss_notice(const std::filesystem::path& file, const std::string& id);

// "/downloads/{id}/notice.json" and then "/downloads/notice.json" on the site;
// the first that yields a notice decides. Nothing with DISABLE_UPDATE_CHECK
// set or without a record.
boost::asio::awaitable<std::optional<Notice>> check_notice(const AppInfo* app, std::string site,
                                                           std::chrono::milliseconds timeout);

// The task: waits, checks once, hands the result (possibly nothing) to
// `deliver`.
boost::asio::awaitable<void> run_notice_check(std::function<void(std::optional<Notice>)> deliver,
                                              NoticeTiming timing = {});

}  // namespace omnera::notice
