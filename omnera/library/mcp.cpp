/*
 * Turns a tool name and its JSON arguments into a search or change of the shared media library,
 * and answers with JSON or an error text. library_tools_list gives clients the catalogue, and
 * call_library_tool picks the handler by the same names. Handlers first read their arguments
 * through given_text, required_text and the parsers, then call the store, then build their answer
 * with item_json or get_media_json. No item is kept here between calls, so what a handler shows
 * comes from the store during that call.
 */
#include "omnera/library/mcp.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "omnera/library/store.hpp"
#include "platform/text/text.hpp"

namespace omnera::library::mcp {
namespace fs = std::filesystem;

// The prose calls the tools by the names that library_tools_list publishes and call_library_tool
// compares, so a renamed tool has to be renamed in all three places.
const std::string_view LIBRARY_INSTRUCTIONS =
    "The media library is shared by Veldra, Orvish and Larkspool: every take, recording and post, with its status "
    "(planned, recording, polishing, ready, queued, posted, published), files, tags and the drafts it went into. "
    "list_media searches it, get_media reads one item, calendar gives what is planned, scheduled or done day by "
    "day. plan_media puts an idea on the calendar before anything is made, with its outline or script as notes; "
    "fulfil_plan hands it to the take, recording or post made for it. set_media_status, set_media_tags and "
    "set_media_notes change an item; a post's status is Larkspool's own. add_media adds video, audio or picture "
    "files where they are.";

namespace {

using Answer = std::expected<Json, std::string>;

// ---- the catalogue ---------------------------------------------------------

Json string_names(std::span<const std::string_view> names) {
  Json out = Json::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

// Built from ALL_KINDS, so a kind added to that array appears in the schemas too. parse_kind has
// its own list of names, which must grow with it.
Json kind_names() {
  Json out = Json::array();
  for (MediaKind kind : ALL_KINDS) out.push_back(std::string(json_name(kind)));
  return out;
}

Json status_names() {
  Json out = Json::array();
  for (MediaStatus status : ALL_STATUSES) out.push_back(std::string(json_name(status)));
  return out;
}

// Without a description the key is left out instead of written empty, as for the title and notes
// of plan_media.
Json text_property(std::string_view description = {}) {
  Json p{{"type", "string"}};
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

Json enum_property(Json names, std::string_view description = {}) {
  Json p = text_property(description);
  p["enum"] = std::move(names);
  return p;
}

Json list_property(std::string_view description = {}) {
  Json p{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

// `properties` maps each argument name to its schema. `required` is written only when it names
// something, so list_media and calendar, which can be called without arguments, have no such key.
// The schema only tells the client what to send: the handlers still check what arrives.
Json tool(std::string_view name, std::string_view description, Json properties,
          std::initializer_list<std::string_view> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    Json names = Json::array();
    for (std::string_view r : required) names.push_back(std::string(r));
    schema["required"] = std::move(names);
  }
  return Json{{"name", std::string(name)}, {"description", std::string(description)}, {"inputSchema", schema}};
}

// ---- arguments -------------------------------------------------------------

const Json* argument(const Json& arguments, std::string_view key) {
  // Arguments that are not an object count as having no keys, so find is not tried on an array or
  // a null. The pointer leads into `arguments` and must not outlive it.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// The argument's trimmed text when it is a string that is not blank.
std::optional<std::string> given_text(const Json& arguments, std::string_view key) {
  // A missing key, a value of another type and a blank string all give nullopt, so callers treat
  // the three alike: as a default, an unset filter or a "... is required" error.
  const Json* value = argument(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string trimmed = platform::text::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Elements that are not strings are skipped, and a missing key or a value that is not an array
// gives an empty list. The strings are kept untrimmed, unlike those of given_text, which matters
// for paths with outer spaces.
std::vector<std::string> string_elements(const Json& arguments, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = argument(arguments, key);
  if (!value || !value->is_array()) return out;
  for (const Json& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Folds A to Z only, so the result does not depend on the locale. The three-iterator std::equal
// reads as many characters from b as a has, which is why the sizes are compared first.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A day written "%Y-%m-%d" and nothing else.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  // Reads at most `max` digits from i, leaves i behind them, and succeeds when there were at least
  // `min`. With "2026-11-045" the day stops after "04" at i = 10, and since the text is 11 long
  // the check against its size refuses it.
  auto digits = [&](std::size_t& i, std::size_t min, std::size_t max, int& value) {
    const std::size_t begin = i;
    value = 0;
    while (i < text.size() && i - begin < max && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    return i - begin >= min;
  };
  std::size_t i = 0;
  int y = 0;
  int m = 0;
  int d = 0;
  // The bound is tested before text[i++], so a text that ends after the year, such as "2026", is
  // refused without reading past its end.
  if (!digits(i, 4, 4, y) || i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!digits(i, 1, 2, m) || i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!digits(i, 1, 2, d) || i != text.size()) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits that fit the pattern can still name no day: 2026-02-30 and 2026-13-01 get this far and
  // are refused here.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

// Pads month and day to two digits. parse_day also takes 2026-11-2, and calendar compares days as
// text, so its bounds must be in this form: 2026-11-02.
std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The calendar day of a date text: its first ten bytes when a time follows
// them, else the whole text.
std::string_view item_day(std::string_view date) {
  // "2026-11-04T09:00" gives "2026-11-04". The mask test asks whether byte 10 continues a UTF-8
  // character; if it does, a cut there would split that character, so the whole text is returned.
  if (date.size() > 10 && (static_cast<unsigned char>(date[10]) & 0xC0) != 0x80) return date.substr(0, 10);
  return date;
}

// Splits at Unicode white space, not just ASCII, so a no-break space also separates words. Runs of
// white space and those at either end make no empty pieces.
std::vector<std::string> split_on_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + i);
    // A UTF-8 character has at most four bytes, so U8_NEXT needs to see no more than that. Taking
    // the smaller of 4 and what is left keeps it from reading beyond the text.
    const auto window = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - i));
    int32_t n = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, n, window, c);
    // c is negative for ill-formed bytes. They are not looked up as a character but copied
    // unchanged into the current piece, and n is still at least 1, so the loop moves on.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// JSON text has to be UTF-8, while a path may hold other bytes. The result is for showing and
// searching; file checks use the path itself.
std::string path_text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

// The system looks a path up only as far as its first NUL byte, so a path
// holding one would be judged by another file than the one it names.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Answer with_error(std::string text) { return std::unexpected(std::move(text)); }

// The file's name: the path's last component, where trailing separators and
// "." components do not count; a path that ends in ".." or at its root has
// none.
std::optional<fs::path> file_name_of(const fs::path& path) {
  // path::filename is empty for "/a/b/", so the components are walked instead and the last real
  // one is kept: "b" for "/a/b/" and for "/a/b/.". For "/" relative_path is empty, the loop does
  // not run and there is no name.
  std::optional<fs::path> last;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty() && part != ".") last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// ---- the tools -------------------------------------------------------------

Answer list_media(const Json& arguments) {
  // A kind or status that cannot be parsed leaves its filter unset, so the search gets wider
  // instead of failing; plan_media and set_media_status answer with an error there. The app is
  // compared exactly as given, apart from outer white space.
  std::optional<MediaKind> kind;
  if (auto text = given_text(arguments, "kind")) {
    if (auto parsed = parse_kind(*text)) kind = *parsed;
  }
  std::optional<MediaStatus> status;
  if (auto text = given_text(arguments, "status")) status = parse_status(*text);
  std::optional<std::string> app = given_text(arguments, "app");
  const std::string query = given_text(arguments, "query").value_or("");
  std::size_t limit = DEFAULT_MEDIA_LIMIT;
  // A whole number of zero or more is taken, whether the JSON value holds it as unsigned or
  // signed. A negative number, a fraction or a string keeps the default.
  if (const Json* value = argument(arguments, "limit")) {
    if (value->is_number_unsigned()) {
      limit = static_cast<std::size_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      limit = static_cast<std::size_t>(value->get<std::int64_t>());
    }
  }
  // Without a library folder the answer is an empty list with total 0, not an error.
  const auto folder = library_dir();
  std::vector<Item> items = folder ? list_items(*folder) : std::vector<Item>();
  items = filter_items(std::move(items), kind, status, app, query);
  Json shown = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) shown.push_back(item_json(items[i]));
  // `total` counts the matches before the limit: 120 matches with limit 10 give total 120 and ten
  // items, which tells the client that there is more. Limit 0 gives the count alone.
  return Json{{"total", items.size()}, {"items", std::move(shown)}};
}

Answer calendar(const Json& arguments) {
  using std::chrono::days;
  std::chrono::sys_days from;
  if (auto text = given_text(arguments, "from")) {
    auto day = parse_day(*text);
    if (!day) return with_error(fmt::format("{} is a day like 2026-11-02, not {}", "from", *text));
    from = *day;
  } else {
    // The result is used without a check, so today_date must give a text that parse_day accepts.
    from = *parse_day(today_date());
  }
  std::chrono::sys_days to;
  if (auto text = given_text(arguments, "to")) {
    auto day = parse_day(*text);
    if (!day) return with_error(fmt::format("{} is a day like 2026-11-02, not {}", "to", *text));
    to = *day;
  } else {
    // Both ends belong to the range, so a span of 7 from 2026-11-02 ends on 2026-11-09 and covers
    // eight days.
    to = from + days(DEFAULT_CALENDAR_SPAN_DAYS);
  }
  if (to < from) return with_error("to is before from");
  const std::string from_text = day_text(from);
  const std::string to_text = day_text(to);

  std::vector<Item> items = all_items();
  // Days in the padded year-month-day form sort as text in the order of time. The time is cut off
  // first: "2026-11-04T09:00" is greater than "2026-11-04" as text, and would otherwise fall out
  // of a range that ends on that day. Items without a date are dropped.
  std::erase_if(items, [&](const Item& item) {
    const std::string_view day = item_day(item.date);
    return day.empty() || day < from_text || day > to_text;
  });
  // The whole date text is compared, so within a day an item without a time comes before the timed
  // ones, and those follow by time. Equal dates keep the order in which all_items gave them.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.date < b.date; });
  Json groups = Json::array();
  for (const Item& item : items) {
    const std::string day(item_day(item.date));
    // Only the last group is looked at, which works because the sort has put items of one day next
    // to each other. Days without items get no group.
    if (groups.empty() || groups.back()["day"] != day) groups.push_back(Json{{"day", day}, {"items", Json::array()}});
    groups.back()["items"].push_back(item_json(item));
  }
  return Json{{"from", from_text}, {"to", to_text}, {"days", std::move(groups)}};
}

Answer plan_media(const Json& arguments) {
  const auto title = given_text(arguments, "title");
  if (!title) return with_error("title is required");
  auto date = required_text(arguments, "date");
  if (!date) return with_error(std::move(date.error()));
  // Only the day part is parsed, but the whole text, time included, goes to plan_item.
  if (!parse_day(item_day(*date))) {
    return with_error(fmt::format("date is a day like 2026-11-04, or 2026-11-04T09:00, not {}", *date));
  }
  // A missing kind becomes "video", the default the catalogue promises, while an unknown one is an
  // error.
  auto kind = parse_kind(given_text(arguments, "kind").value_or("video"));
  if (!kind) return with_error(std::move(kind.error()));
  const std::string notes = given_text(arguments, "notes").value_or("");
  auto stored = plan_item(*kind, *title, *date, notes, string_elements(arguments, "tags"));
  if (!stored) return with_error(std::move(stored.error()));
  return item_json(*stored);
}

Answer fulfil_plan(const Json& arguments) {
  // `plan` is the id of the idea and `id` that of the item made for it. Both are checked before
  // the store is called, and the answer shows the item that fulfil_plan_item returns.
  const auto plan = given_text(arguments, "plan");
  if (!plan) return with_error("plan is required");
  auto id = required_text(arguments, "id");
  if (!id) return with_error(std::move(id.error()));
  auto made = fulfil_plan_item(*plan, *id);
  if (!made) return with_error(std::move(made.error()));
  return item_json(*made);
}

// The answer of the three tools that change one item: the item as it now is.
template <class Change>
Answer change_one(const Json& arguments, Change change) {
  // `change` gets the trimmed id and returns a result that is tested for success and asked for its
  // error. After a success the item is loaded again through get_media_json, so the answer shows
  // what is stored, with full notes and missing files.
  const auto id = given_text(arguments, "id");
  if (!id) return with_error("id is required");
  if (auto changed = change(*id); !changed) return with_error(std::move(changed.error()));
  return get_media_json(Json{{"id", *id}});
}

Answer set_media_status(const Json& arguments) {
  const auto id = given_text(arguments, "id");
  if (!id) return with_error("id is required");
  auto text = required_text(arguments, "status");
  if (!text) return with_error(std::move(text.error()));
  const auto status = parse_status(*text);
  if (!status) return with_error(fmt::format("no status {}", *text));
  // The item is loaded before the change because its kind and app decide whether the change is
  // allowed. Posts of Larkspool are refused; its other items and posts of other apps go on to
  // set_item_status.
  const auto item = load_item(*id);
  if (!item) return with_error(fmt::format("no item {}", *id));
  if (is_post(item->kind) && item->app == "larkspool") {
    return with_error("a post's status is Larkspool's: publish or schedule it there");
  }
  return change_one(arguments, [&](const std::string& which) { return set_item_status(which, *status); });
}

Answer set_media_tags(const Json& arguments) {
  return change_one(arguments,
                    [&](const std::string& id) { return set_item_tags(id, string_elements(arguments, "tags")); });
}

Answer set_media_notes(const Json& arguments) {
  // Read through argument and not given_text, so line breaks and spaces at the ends of an outline
  // or script are kept, and an empty string can clear the notes. A value that is not a string
  // counts as empty.
  const Json* notes = argument(arguments, "notes");
  const std::string text = notes && notes->is_string() ? notes->get<std::string>() : std::string();
  return change_one(arguments, [&](const std::string& id) { return set_item_notes(id, text); });
}

Answer add_media(const Json& arguments) {
  const Json* paths = argument(arguments, "paths");
  if (!paths || !paths->is_array()) return with_error("paths is a list of absolute paths");
  std::vector<fs::path> files;
  // Every path is checked before add_files is called, so one bad path refuses the whole list and
  // nothing is added.
  for (const std::string& text : string_elements(arguments, "paths")) {
    const fs::path path(text);
    std::error_code ec;
    // With the error_code overload a path that cannot be examined gives false instead of throwing,
    // and so ends in the same message as a missing file or a folder.
    if (!path.is_absolute() || holds_nul(path) || !fs::is_regular_file(path, ec)) {
      return with_error(fmt::format("{} isn't a file, as an absolute path", text));
    }
    files.push_back(path);
  }
  auto added = add_files(files);
  if (!added) return with_error(std::move(added.error()));
  Json out = Json::array();
  for (const Item& item : *added) out.push_back(item_json(item));
  return Json{{"added", std::move(out)}};
}

}  // namespace

Json library_tools_list() {
  // Shared by the four tools that take the id of an existing item under the key "id" and need no
  // more specific description.
  const Json item_id = text_property("The item's id, from list_media or calendar.");
  Json tools = Json::array();
  tools.push_back(tool("list_media",
                       "Items in the media library every Hallicor app shares, newest first: takes from Veldra, "
                       "recordings from Orvish, posts from Larkspool, files added by hand and planned ideas. Each "
                       "with its status, day, files, tags and the drafts it is in.",
                       Json{{"query", text_property("Words that must all be in its title, tags, kind, status, network "
                                                    "or file names.")},
                            {"kind", enum_property(kind_names())},
                            {"status", enum_property(status_names())},
                            {"app", enum_property(string_names(std::initializer_list<std::string_view>{
                                        "veldra", "orvish", "larkspool", "library"}))},
                            {"limit", Json{{"type", "integer"}, {"description", "Default 50."}}}},
                       {}));
  tools.push_back(tool("get_media", "One item of the media library, with its notes and which of its files are missing.",
                       Json{{"id", item_id}}, {"id"}));
  tools.push_back(tool("calendar",
                       "What is planned, scheduled, made or posted each day from `from` to `to`, across the three "
                       "apps: ideas, takes and recordings on the day their status last changed, posts on their "
                       "planned or posted date.",
                       Json{{"from", text_property("A day, 2026-11-02. Default today.")},
                            {"to", text_property("A day. Default a week after from.")}},
                       {}));
  tools.push_back(tool("plan_media",
                       "Puts an idea on the calendar before it is made: a video or audio to record, a post to write. "
                       "Notes hold its outline or the demo's script.",
                       Json{{"title", text_property()},
                            {"kind", enum_property(kind_names(), "Default video.")},
                            {"date", text_property("When it should be made or go out: 2026-11-04, or with a time, "
                                                   "2026-11-04T09:00.")},
                            {"notes", text_property()},
                            {"tags", list_property()}},
                       {"title", "date"}));
  tools.push_back(tool("fulfil_plan",
                       "Hands a planned idea to what was made for it (a take, a recording, a post): its notes, tags "
                       "and links move there, and the idea leaves the calendar.",
                       Json{{"plan", text_property("The planned idea's id.")},
                            {"id", text_property("The item made for it.")}},
                       {"plan", "id"}));
  tools.push_back(tool("set_media_status",
                       "Sets an item's status by hand. It stays until the work moves past it. A post's status is set "
                       "by publishing or scheduling it in Larkspool.",
                       Json{{"id", item_id}, {"status", enum_property(status_names())}}, {"id", "status"}));
  tools.push_back(
      tool("set_media_tags", "Replaces an item's tags.", Json{{"id", item_id}, {"tags", list_property()}}, {"id", "tags"}));
  tools.push_back(tool("set_media_notes", "Replaces an item's notes: an outline, a script, what is left to do.",
                       Json{{"id", item_id}, {"notes", text_property()}}, {"id", "notes"}));
  tools.push_back(tool("add_media",
                       "Adds video, audio or picture files to the library where they are (nothing is copied), as "
                       "ready. Files already in it are left out.",
                       Json{{"paths", list_property("Absolute paths.")}}, {"paths"}));
  return tools;
}

// nullopt means that the name is not one of these tools, so the caller can look elsewhere. A tool
// that ran and failed gives a filled optional that holds the error. A new tool needs a branch here
// and an entry in library_tools_list.
std::optional<ToolResult> call_library_tool(std::string_view name, const Json& arguments) {
  if (name == "list_media") return list_media(arguments);
  if (name == "get_media") return get_media_json(arguments);
  if (name == "calendar") return calendar(arguments);
  if (name == "plan_media") return plan_media(arguments);
  if (name == "fulfil_plan") return fulfil_plan(arguments);
  if (name == "set_media_status") return set_media_status(arguments);
  if (name == "set_media_tags") return set_media_tags(arguments);
  if (name == "set_media_notes") return set_media_notes(arguments);
  if (name == "add_media") return add_media(arguments);
  return std::nullopt;
}

// The full view of one item: item_json plus the text of the notes and the files that are gone.
// Besides answering get_media it closes each change made through change_one, which passes it an
// object with just the id.
ToolResult get_media_json(const Json& arguments) {
  auto id = required_text(arguments, "id");
  if (!id) return with_error(std::move(id.error()));
  const auto item = load_item(*id);
  if (!item) return with_error(fmt::format("no item {} (list_media gives them)", *id));
  Json view = item_json(*item);
  view["notes"] = item->notes;
  Json missing = Json::array();
  for (const File& file : item->files) {
    std::error_code ec;
    // A file whose state cannot be read counts as missing too, since exists then returns false.
    // The text comes from path_text, as in item_json, so a client can match it with the entries of
    // "files".
    if (holds_nul(file.path) || !fs::exists(file.path, ec)) missing.push_back(path_text(file.path));
  }
  if (!missing.empty()) view["missing"] = std::move(missing);
  return view;
}

// The short view that lists and answers share. Notes can be long, so it tells only that there are
// some, in "has_notes". Optional keys are left out when there is nothing to say: a missing
// "set_by_hand" means false, and a missing "tags" means none.
Json item_json(const Item& item) {
  Json files = Json::array();
  for (const File& file : item.files) {
    files.push_back(Json{{"path", path_text(file.path)}, {"role", std::string(json_name(file.role))}});
  }
  Json view{{"id", item.id},
            {"title", item.title},
            {"kind", std::string(json_name(item.kind))},
            {"app", item.app},
            {"status", std::string(json_name(item.status))},
            {"date", item.date},
            {"files", std::move(files)}};
  if (item.network) view["network"] = *item.network;
  if (item.manual) view["set_by_hand"] = true;
  if (!item.tags.empty()) view["tags"] = item.tags;
  if (!item.links.empty()) {
    Json links = Json::array();
    for (const Link& link : item.links) {
      // A link's target is published under the key "open", and the list of links under "in".
      links.push_back(Json{{"app", link.app}, {"label", link.label}, {"open", link.target}});
    }
    view["in"] = std::move(links);
  }
  if (item.url) view["url"] = *item.url;
  if (!item.notes.empty()) view["has_notes"] = true;
  return view;
}

std::expected<std::string, std::string> required_text(const Json& arguments, std::string_view key) {
  if (auto text = given_text(arguments, key)) return *text;
  return std::unexpected(fmt::format("{} is required", key));
}

std::expected<MediaKind, std::string> parse_kind(std::string_view text) {
  // Must stay in the order of ALL_KINDS, because the index found here picks the kind there:
  // "AUDIO" matches at 1 and gives ALL_KINDS[1], Audio.
  static constexpr std::string_view NAMES[] = {"Video", "Audio", "Image", "Blog", "Social"};
  for (std::size_t i = 0; i < std::size(NAMES); ++i) {
    if (ascii_iequal(text, NAMES[i])) return ALL_KINDS[i];
  }
  return std::unexpected(fmt::format("kind is video, audio, image, blog or social, not {}", text));
}

// Takes the exact lower-case JSON name, so "Ready" is refused, while parse_kind accepts letters in
// either case.
std::optional<MediaStatus> parse_status(std::string_view text) { return media_status_from_name(text); }

std::vector<Item> filter_items(std::vector<Item> items, std::optional<MediaKind> kind,
                               std::optional<MediaStatus> status, std::optional<std::string> app,
                               std::string_view query) {
  // An unset filter lets every item pass, and those that are set must all agree. erase_if keeps
  // the order of what remains, so list_media shows items in the order list_items gave them.
  std::erase_if(items, [&](const Item& item) {
    if (kind && item.kind != *kind) return true;
    if (status && item.status != *status) return true;
    if (app && item.app != *app) return true;
    return !item_matches_query(item, query);
  });
  return items;
}

bool item_matches_query(const Item& item, std::string_view query) {
  // Query and item text go through the same lower-casing, so case does not count. A blank query
  // has no pieces and matches every item.
  const std::vector<std::string> pieces = split_on_white_space(platform::text::to_lower_unicode(query));
  if (pieces.empty()) return true;
  std::vector<std::string> file_names;
  for (const File& file : item.files) {
    if (const auto name = file_name_of(file.path)) file_names.push_back(path_text(*name));
  }
  // The fields are joined by spaces and a piece holds no white space, so a match cannot run from
  // one field into the next. Pieces match inside words and in different fields: "blog dem" finds a
  // blog post titled "Demo". Folder names and notes are not searched.
  const std::string text = platform::text::to_lower_unicode(
      fmt::format("{} {} {} {} {} {}", item.title, fmt::join(item.tags, " "), label(item.kind), label(item.status),
                  item.network.value_or(""), fmt::join(file_names, " ")));
  return std::all_of(pieces.begin(), pieces.end(),
                     [&](const std::string& piece) { return text.find(piece) != std::string::npos; });
}

}  // namespace omnera::library::mcp
