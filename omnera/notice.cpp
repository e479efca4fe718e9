/*
 * Fetches a notice, decides whether this application's user should see it, and keeps the ids
 * already dismissed in a file. run_notice_check waits and calls check_notice, which gets a notice
 * through fetch_notice and parse_notice and lets pick_notice test it against the stored ids.
 * dismiss_notice writes the same file, so a dismissal takes effect at the next check.
 */
#include "omnera/notice.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "omnera/folders.hpp"
#include "omnera/http.hpp"
#include "omnera/site.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/rt/runtime.hpp"

namespace omnera::notice {

namespace json = platform::json;

namespace {

// One pass from left to right; inserted text is not searched again, so a `to` that contains `from`
// does no harm. With "{app}" and "Nova", "Get {app}!" gives "Get Nova!". `from` must not be empty:
// it would be found at 0 each time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

}  // namespace

std::optional<Notice> parse_notice(std::string_view body) {
  json::Parser parser;
  auto root = parser.parse(body);
  if (!root) return std::nullopt;
  Notice notice;
  auto ok = root->read_object(json::required("id", notice.id), json::optional("apps", notice.apps),
                              json::required("text", notice.text), json::optional("link_text", notice.link_text),
                              json::optional("url", notice.url));
  if (!ok) return std::nullopt;
  return notice;
}

boost::asio::awaitable<std::optional<Notice>> fetch_notice(const AppInfo* app, std::string url,
                                                           std::chrono::milliseconds timeout) {
  auto request = http::get(app, std::move(url), "notice", timeout);
  std::optional<std::string> body = co_await std::move(request);
  if (!body) co_return std::nullopt;
  co_return parse_notice(*body);
}

std::optional<Notice> pick_notice(Notice notice, std::string_view app_id, std::string_view app_name,
                                  const std::vector<std::string>& dismissed) {
  // No list admits every application, but an empty list matches no id and hides the notice from
  // all of them.
  if (notice.apps && std::find(notice.apps->begin(), notice.apps->end(), app_id) == notice.apps->end()) {
    return std::nullopt;
  }
  // Only the id is compared, so a changed text under a dismissed id stays hidden.
  if (std::find(dismissed.begin(), dismissed.end(), notice.id) != dismissed.end()) return std::nullopt;
  notice.text = replace_all(notice.text, "{app}", app_name);
  return notice;
}

std::optional<std::filesystem::path> dismissed_path() {
  auto folder = shared_data_folder();
  if (!folder) return std::nullopt;
  // The name holds no application id: applications that use the same folder share one list.
  return *folder / "dismissed-notices.json";
}

std::vector<std::string> load_dismissed(const std::filesystem::path& file) {
  auto bytes = platform::fs::read_file(file);
  if (!bytes) return {};
  json::Parser parser;
  auto root = parser.parse(*bytes);
  if (!root) return {};
  auto ids = root->as<std::vector<std::string>>();
  if (!ids) return {};
  return std::move(*ids);
}

std::vector<std::string> load_dismissed() {
  auto file = dismissed_path();
  if (!file) return {};
  return load_dismissed(*file);
}

// Reads the list, appends and writes it back whole, which keeps the oldest id first. An id already
// there leaves the file untouched. A list that can't be read counts as empty, so the file written
// then holds just this id. A failed write is ignored, and the id is then not recorded.
void dismiss_notice(const std::filesystem::path& file, const std::string& id) {
  std::vector<std::string> ids = load_dismissed(file);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  (void)platform::fs::create_dirs(file.parent_path());
  (void)platform::fs::write_file_atomic(file, json::compact(nlohmann::ordered_json(ids)));
}

void dismiss_notice(const std::string& id) {
  if (auto file = dismissed_path()) dismiss_notice(*file, id);
}

boost::asio::awaitable<std::optional<Notice>> check_notice(const AppInfo* app, std::string site,
                                                           std::chrono::milliseconds timeout) {
  // The test for a null `app` has to stand before the address is built from its id.
  if (env_var("DISABLE_UPDATE_CHECK") || !app) co_return std::nullopt;
  auto own = fetch_notice(app, site + "/downloads/" + std::string(app->id) + "/notice.json", timeout);
  std::optional<Notice> found = co_await std::move(own);
  // The shared notice is asked for only when the own one could not be fetched or parsed. If the
  // own one is found but already dismissed, the result is nothing, and the shared one is not
  // tried.
  if (!found) {
    auto shared = fetch_notice(app, site + "/downloads/notice.json", timeout);
    found = co_await std::move(shared);
  }
  if (!found) co_return std::nullopt;
  // The dismissed ids are loaded after the requests, so a dismissal made while they ran still
  // counts.
  co_return pick_notice(std::move(*found), app->id, app->name, load_dismissed());
}

boost::asio::awaitable<void> run_notice_check(std::function<void(std::optional<Notice>)> deliver,
                                              NoticeTiming timing) {
  co_await platform::rt::sleep(timing.first_wait);
  auto check = check_notice(app_info(), site_url(), timing.request_timeout);
  std::optional<Notice> notice = co_await std::move(check);
  deliver(std::move(notice));
}

}  // namespace omnera::notice
