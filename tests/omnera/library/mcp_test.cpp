/*
 * Exercises the library's tools the way a client reaches them: a JSON-RPC request goes in as one
 * line through handle_line, and the reply is taken apart again. The catalogue tests compare what
 * is offered with golden files and check that other tool names are handed on to the application.
 * The tool tests run on a temporary folder, where they put items with save_item or through the
 * tools themselves, then check the answers, the error texts and what is left in the library.
 */
#include "omnera/library/mcp.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "omnera/mcp/protocol.hpp"
#include "platform/json/write.hpp"
#include "tests/omnera/library/library_fixture.hpp"

namespace omnera::library::mcp {
namespace {

namespace fs = std::filesystem;
using omnera::mcp::Call;
using omnera::mcp::handle_line;
using omnera::mcp::Reply;
using omnera::mcp::ServerInfo;

// An application with a single tool of its own, so the list shows where the library's tools are
// added and that they vanish when switched off.
ServerInfo server(bool library) {
  return ServerInfo{
      .name = "app",
      .version = "1.0.0",
      .instructions = "App text.",
      .tools = [] { return Json::array({Json{{"name", "watchlist"}}}); },
      .library_tools = library,
  };
}

// The text of tests/omnera/library/fixtures/<name>, without its closing line end.
std::string golden(std::string_view name) {
  // A fixture that can't be opened yields an empty string, which then shows up as a failed
  // comparison.
  std::ifstream in(fs::path(TOLVANE_SOURCE_DIR) / "tests/omnera/library/fixtures" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  // Drops one line end at most; a second one would count as part of the text.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// Null when the line produced something other than a finished reply, such as a call left to the
// application.
Json reply_to(const ServerInfo& info, const Json& request) {
  const auto outcome = handle_line(info, platform::json::compact(request));
  const auto* reply = std::get_if<Reply>(&outcome);
  return reply ? reply->value : Json();
}

struct Answer {
  bool error = false;
  std::string text;
  Json value;  // the parsed text when it is not an error
};

class Tools : public LibraryFolder {
 protected:
  // Runs one tool and unpacks its result. A tool's failure is still a normal reply, marked by
  // isError, with a plain sentence as text; on success the text is itself JSON and is parsed into
  // value. The request names no folder: the fixture's environment variable leads there.
  Answer call(std::string_view name, Json arguments = Json::object()) {
    const Json reply = reply_to(server(true), Json{{"jsonrpc", "2.0"},
                                                   {"id", 7},
                                                   {"method", "tools/call"},
                                                   {"params", Json{{"name", name}, {"arguments", arguments}}}});
    Answer a;
    a.error = reply["result"]["isError"].get<bool>();
    a.text = reply["result"]["content"][0]["text"].get<std::string>();
    if (!a.error) a.value = Json::parse(a.text);
    return a;
  }

  // Writes straight to the folder, past the tools' own checks. A failed ASSERT here ends just this
  // helper, and the test goes on.
  void store(const Item& i) { ASSERT_TRUE(save_item(folder, i)); }
};

TEST(LibraryCatalogue, OfferedOnlyWhenSwitchedOn) {
  const Json list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const Json init{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}, {"params", Json::object()}};
  const Json on = reply_to(server(true), list)["result"]["tools"];
  // The application's one tool and nine of the library's. The order is checked next, because the
  // indexes further down rely on it: 1 is list_media, 5 fulfil_plan, 9 add_media.
  ASSERT_EQ(on.size(), 10u);
  std::vector<std::string> names;
  for (const Json& t : on) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"watchlist", "list_media", "get_media", "calendar", "plan_media",
                                             "fulfil_plan", "set_media_status", "set_media_tags", "set_media_notes",
                                             "add_media"}));
  // Neither list_media nor calendar has a mandatory argument, and then the schema leaves out
  // "required" instead of giving an empty list.
  EXPECT_FALSE(on[1]["inputSchema"].contains("required"));
  EXPECT_FALSE(on[3]["inputSchema"].contains("required"));
  EXPECT_EQ(on[5]["inputSchema"]["required"], Json::array({"plan", "id"}));
  EXPECT_EQ(on[5]["inputSchema"]["properties"]["id"]["description"], "The item made for it.");
  EXPECT_EQ(on[2]["inputSchema"]["properties"]["id"]["description"], "The item's id, from list_media or calendar.");
  EXPECT_EQ(on[1]["inputSchema"]["properties"]["app"]["enum"],
            Json::array({"veldra", "orvish", "larkspool", "library"}));
  // Compared as text, so the order of the keys and the lack of spaces are part of the check.
  EXPECT_EQ(platform::json::compact(on[9]),
            R"({"description":"Adds video, audio or picture files to the library where they are (nothing is )"
            R"(copied), as ready. Files already in it are left out.","inputSchema":{"properties":{"paths":)"
            R"({"description":"Absolute paths.","items":{"type":"string"},"type":"array"}},"required":["paths"],)"
            R"("type":"object"},"name":"add_media"})");
  // The library's instructions follow the application's after a single space.
  EXPECT_EQ(reply_to(server(true), init)["result"]["instructions"],
            "App text. " + golden("library_instructions.txt"));

  EXPECT_EQ(reply_to(server(false), list)["result"]["tools"].size(), 1u);
  EXPECT_EQ(reply_to(server(false), init)["result"]["instructions"], "App text.");
}

TEST(LibraryCatalogue, ToolsAndInstructionsAreTheGoldenTexts) {
  EXPECT_EQ(platform::json::compact(library_tools_list()), golden("library_tools_list.json"));
  EXPECT_EQ(LIBRARY_INSTRUCTIONS, golden("library_instructions.txt"));
}

TEST(LibraryCatalogue, OtherNamesGoOnToTheApplication) {
  // Tool names are matched exactly: a capital or a trailing space makes another name, which is
  // passed on unchanged. The application's own tool takes the same path, even with the library
  // switched on.
  for (const char* name : {"List_media", "list_media ", "watchlist"}) {
    const Json request{{"jsonrpc", "2.0"},
                       {"id", 3},
                       {"method", "tools/call"},
                       {"params", Json{{"name", name}, {"arguments", Json::object()}}}};
    const auto outcome = handle_line(server(true), platform::json::compact(request));
    ASSERT_TRUE(std::holds_alternative<Call>(outcome)) << name;
    EXPECT_EQ(std::get<Call>(outcome).call.name, name);
  }
}

TEST_F(Tools, ListMediaFiltersAndLimits) {
  // Three items that differ in kind, status, app and date, so a filter's result tells which of
  // them it matched.
  Item blog = item("b", MediaKind::Blog, MediaStatus::Posted, "2026-11-05");
  blog.app = "larkspool";
  store(blog);
  Item take = item("v", MediaKind::Video, MediaStatus::Ready, "2026-11-04");
  take.files = {File{"/takes/clip.mp4", FileRole::Clip}};
  store(take);
  store(item("a", MediaKind::Audio, MediaStatus::Planned, "2026-11-03"));

  // Returns the total beside the ids, since the two differ once a limit applies.
  auto ids = [&](Json arguments) {
    const Answer a = call("list_media", std::move(arguments));
    std::vector<std::string> out;
    for (const Json& i : a.value["items"]) out.push_back(i["id"]);
    return std::make_pair(a.value["total"].get<int>(), out);
  };
  using Ids = std::pair<int, std::vector<std::string>>;
  // The items come back with the dates of 5, 4 and 3 November.
  EXPECT_EQ(ids(Json::object()), (Ids{3, {"b", "v", "a"}}));
  // The total counts what matches before the limit cuts the list: 3 with no items shown.
  EXPECT_EQ(ids(Json{{"limit", 0}}), (Ids{3, {}}));
  // A limit that is negative, fractional or a string is ignored, not reported as an error.
  for (const Json& bad : {Json(-1), Json(2.5), Json("10")}) EXPECT_EQ(ids(Json{{"limit", bad}}).second.size(), 3u);
  // The filters differ in strictness. A kind is matched without regard to case and an unknown one
  // is ignored, giving all 3. A status must have its exact case, so "Ready" counts as unknown and
  // is ignored too. An app is trimmed, but an unknown one matches nothing and gives 0.
  EXPECT_EQ(ids(Json{{"kind", "Video"}}), (Ids{1, {"v"}}));
  EXPECT_EQ(ids(Json{{"kind", "podcast"}}).first, 3);
  EXPECT_EQ(ids(Json{{"status", "Ready"}}).first, 3);
  EXPECT_EQ(ids(Json{{"app", " larkspool "}}), (Ids{1, {"b"}}));
  EXPECT_EQ(ids(Json{{"app", "Veldra"}}).first, 0);
  // The words are looked for separately and without regard to case: "ready" is found in the
  // status, "CLIP" in the file. The next query matches the label of the kind, "Blog post".
  EXPECT_EQ(ids(Json{{"query", "ready CLIP"}}), (Ids{1, {"v"}}));
  EXPECT_EQ(ids(Json{{"query", "blog post"}}), (Ids{1, {"b"}}));
  EXPECT_EQ(ids(Json{{"query", "post"}}), (Ids{1, {"b"}}));
}

TEST(ItemMatchesQuery, AFileCountsByItsLastComponent) {
  struct Case {
    const char* path;
    const char* query;
    bool matches;
  };
  const Case cases[] = {
      {"/rec/clip.mp4", "clip.mp4", true},
      {"/rec/session/", "session", true},   // a trailing separator is no component
      {"/rec/clip.mp4/.", "clip", true},    // nor is "."
      {"/rec/session/..", "..", false},     // ends in "..": no file name
      {"/", "/", false},                    // the root alone: none
      {"/rec/clip.mp4", "rec", false},      // only the last component is searched
  };
  for (const Case& c : cases) {
    Item item;
    // Holds none of the queries, so a match has to come from the file.
    item.title = "T";
    item.files = {File{c.path, FileRole::Source}};
    EXPECT_EQ(item_matches_query(item, c.query), c.matches) << c.path << " / " << c.query;
  }
}

TEST_F(Tools, GetMediaShowsNotesAndMissingFiles) {
  const fs::path present = root / "here.mp4";
  write_raw(present, "x");
  Item i = item("g");
  // The length is passed because the literal would otherwise end at its NUL. The system reads such
  // a path only up to the NUL and would find here.mp4, yet the tool has to list it as missing.
  const fs::path cut_short = present.string() + std::string("\0.mp4", 5);
  i.files = {File{present, FileRole::Video}, File{root / "gone.mp4", FileRole::Video},
             File{cut_short, FileRole::Video}};
  i.manual = true;
  i.tags = {"t"};
  i.links = {Link{"larkspool", "Draft", "lk://1"}};
  store(i);
  // The spaces around the id are trimmed before the lookup.
  const Answer a = call("get_media", Json{{"id", " g "}});
  ASSERT_FALSE(a.error) << a.text;
  // This tool gives the notes themselves, even when empty, in place of the has_notes flag.
  EXPECT_EQ(a.value["notes"], "");
  EXPECT_FALSE(a.value.contains("has_notes"));
  EXPECT_EQ(a.value["missing"], Json::array({(root / "gone.mp4").string(), cut_short.string()}));
  EXPECT_EQ(a.value["set_by_hand"], true);
  // Links appear under "in", and a link's target is called "open" there.
  EXPECT_EQ(a.value["in"], Json::parse(R"([{"app":"larkspool","label":"Draft","open":"lk://1"}])"));

  EXPECT_EQ(call("get_media").text, "id is required");
  EXPECT_EQ(call("get_media", Json{{"id", "nope"}}).text, "no item nope (list_media gives them)");
}

TEST_F(Tools, CalendarGroupsByDay) {
  // Stored before the item without a time, so the order expected below can't come from the order
  // of saving.
  store(item("late", MediaKind::Video, MediaStatus::Ready, "2026-11-04T09:00"));
  store(item("day", MediaKind::Video, MediaStatus::Ready, "2026-11-04"));
  store(item("next", MediaKind::Video, MediaStatus::Ready, "2026-11-06"));
  store(item("outside", MediaKind::Video, MediaStatus::Ready, "2026-11-20"));
  store(item("undated", MediaKind::Video, MediaStatus::Ready, ""));
  const Answer a = call("calendar", Json{{"from", "2026-11-02"}});
  ASSERT_FALSE(a.error) << a.text;
  // Without "to" the range ends seven days after "from": 2 November gives 9 November.
  EXPECT_EQ(a.value["to"], "2026-11-09");
  // Days without items are left out, and so are the item of the 20th and the undated one. The two
  // items of the 4th share a day although one carries a time, and the one without a time comes
  // first.
  ASSERT_EQ(a.value["days"].size(), 2u);
  EXPECT_EQ(a.value["days"][0]["day"], "2026-11-04");
  EXPECT_EQ(a.value["days"][0]["items"][0]["id"], "day");
  EXPECT_EQ(a.value["days"][0]["items"][1]["id"], "late");
  EXPECT_EQ(a.value["days"][1]["items"][0]["id"], "next");

  EXPECT_EQ(call("calendar", Json{{"from", "2026-11-02T09:00"}}).text,
            "from is a day like 2026-11-02, not 2026-11-02T09:00");
  EXPECT_EQ(call("calendar", Json{{"from", "2026-11-10"}, {"to", "2026-11-09"}}).text, "to is before from");
  // Without "from" the range starts today.
  const Answer today = call("calendar");
  EXPECT_EQ(today.value["from"], today_date());
}

TEST_F(Tools, PlanMedia) {
  // The date must begin with a valid day or time; the words after it are accepted and kept as they
  // are.
  const Answer planned = call("plan_media", Json{{"title", "Demo: Part 2"}, {"date", "2026-11-04T09:00 later"}});
  ASSERT_FALSE(planned.error) << planned.text;
  EXPECT_EQ(planned.value["kind"], "video");
  EXPECT_EQ(planned.value["app"], "library");
  EXPECT_EQ(planned.value["status"], "planned");
  EXPECT_EQ(planned.value["date"], "2026-11-04T09:00 later");
  // The colon and the space after it become a hyphen each, hence the double one. Just the end is
  // compared, as the id has a further part in front of the title.
  EXPECT_TRUE(planned.value["id"].get<std::string>().ends_with("-demo--part-2"));
  EXPECT_EQ(call("plan_media", Json{{"title", "b"}, {"date", "2026-11-04"}, {"kind", "Blog"}}).value["kind"], "blog");

  struct Case {
    Json arguments;
    const char* error;
  };
  // A blank title counts as missing, and the date is quoted back without its outer spaces. An
  // unknown kind is an error here, whereas list_media ignores it.
  const Case cases[] = {
      {Json{{"date", "2026-11-04"}}, "title is required"},
      {Json{{"title", "  "}, {"date", "2026-11-04"}}, "title is required"},
      {Json{{"title", "t"}}, "date is required"},
      {Json{{"title", "t"}, {"date", " 2026-13-01 "}},
       "date is a day like 2026-11-04, or 2026-11-04T09:00, not 2026-13-01"},
      {Json{{"title", "t"}, {"date", "2026-11-04"}, {"kind", "podcast"}},
       "kind is video, audio, image, blog or social, not podcast"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("plan_media", c.arguments).text, c.error);
}

TEST_F(Tools, SetStatusTagsAndNotes) {
  Item post = item("post", MediaKind::Social);
  post.app = "larkspool";
  store(post);
  // Keeps the fixture's app, veldra, so unlike the Larkspool post its status may be set by hand.
  Item other_post = item("blog", MediaKind::Blog);
  store(other_post);
  const std::string before = bytes_of("post");

  EXPECT_EQ(call("set_media_status", Json{{"id", "post"}, {"status", "Ready"}}).text, "no status Ready");
  EXPECT_EQ(call("set_media_status", Json{{"id", "nope"}, {"status", "ready"}}).text, "no item nope");
  EXPECT_EQ(call("set_media_status", Json{{"id", "post"}, {"status", "queued"}}).text,
            "a post's status is Larkspool's: publish or schedule it there");
  // After three refused calls the file must be the same byte for byte; a refusal may not rewrite
  // it, not even with equal content.
  EXPECT_EQ(bytes_of("post"), before);
  const Answer set = call("set_media_status", Json{{"id", "blog"}, {"status", "queued"}});
  ASSERT_FALSE(set.error) << set.text;
  EXPECT_EQ(set.value["status"], "queued");
  // Setting a status through the tool marks it as set by hand.
  EXPECT_EQ(set.value["set_by_hand"], true);
  EXPECT_EQ(set.value["notes"], "");

  // Entries are trimmed, and those that are empty or not strings are dropped without an error: " a
  // ", "", 3 and "b" leave a and b.
  EXPECT_EQ(call("set_media_tags", Json{{"id", "blog"}, {"tags", Json::array({" a ", "", 3, "b"})}}).value["tags"],
            Json::array({"a", "b"}));
  // Leaving the argument out clears the tags, and an empty list is omitted from the answer. Notes
  // are cleared the same way but stay in the answer as "".
  EXPECT_FALSE(call("set_media_tags", Json{{"id", "blog"}}).value.contains("tags"));
  EXPECT_EQ(call("set_media_notes", Json{{"id", "blog"}, {"notes", " n "}}).value["notes"], "n");
  EXPECT_EQ(call("set_media_notes", Json{{"id", "blog"}}).value["notes"], "");
  EXPECT_EQ(call("set_media_notes", Json::object()).text, "id is required");
}

TEST_F(Tools, FulfilAndAddMedia) {
  const Answer planned = call("plan_media", Json{{"title", "Idea"}, {"date", "2026-11-04"}, {"notes", "outline"}});
  Item made = item("made");
  store(made);
  const Answer done =
      call("fulfil_plan", Json{{"plan", planned.value["id"]}, {"id", "made"}});
  ASSERT_FALSE(done.error) << done.text;
  // The made item had no notes of its own, so these are the plan's, carried over.
  EXPECT_EQ(done.value["has_notes"], true);
  EXPECT_EQ(call("fulfil_plan", Json{{"id", "made"}}).text, "plan is required");
  EXPECT_EQ(call("fulfil_plan", Json{{"plan", "made"}, {"id", "made"}}).text,
            "made can't be both the plan and the item made for it");

  const fs::path video = root / "v.mp4";
  const fs::path notes = root / "n.txt";
  write_raw(video, "v");
  write_raw(notes, "n");
  EXPECT_EQ(call("add_media", Json{{"paths", "x"}}).text, "paths is a list of absolute paths");
  // An empty list is valid and adds nothing; the string above is refused because it isn't a list.
  EXPECT_EQ(call("add_media", Json{{"paths", Json::array()}}).value, Json::parse(R"({"added":[]})"));
  // A NUL byte cuts the name the system looks up short: "v.mp4\0.mp4" is
  // no file, although v.mp4 is one.
  const std::string cut_short = video.string() + std::string("\0.mp4", 5);
  // A directory, a relative path, a missing file and a name cut short by a NUL are refused with
  // the same message.
  for (const std::string& bad :
       {root.string(), std::string("rel.mp4"), (root / "missing.mp4").string(), cut_short}) {
    // The good file comes first, so these calls would leave it in the library if paths were added
    // one by one before all were checked.
    const Answer a = call("add_media", Json{{"paths", Json::array({video.string(), bad})}});
    EXPECT_EQ(a.text, bad + " isn't a file, as an absolute path");
  }
  // The one item left is "made": the plan is gone once fulfilled, and the refused calls added
  // nothing.
  EXPECT_EQ(call("list_media").value["total"], 1);
  // A file that exists but isn't media, here n.txt, is skipped without an error, while the video
  // beside it is added.
  const Answer added = call("add_media", Json{{"paths", Json::array({notes.string(), video.string()})}});
  ASSERT_FALSE(added.error) << added.text;
  ASSERT_EQ(added.value["added"].size(), 1u);
  EXPECT_EQ(added.value["added"][0]["kind"], "video");
  EXPECT_EQ(added.value["added"][0]["files"][0]["role"], "video");
}

}  // namespace
}  // namespace omnera::library::mcp
