/*
 * Pins down the text form of a library item: the exact bytes written, the forms accepted when
 * reading, and the message with line and column for input that is refused. Most tests feed text to
 * parse_item or an item to item_file_text and compare the whole result; the fullest one goes
 * through both and must get the same item back. The last tests cover the comparison of file paths
 * and the names of the enumerations.
 */
#include "omnera/library/item.hpp"

#include <string>

#include <gtest/gtest.h>

namespace omnera::library::mcp {
namespace {

// These six members are enough for an item to be read; the others take their defaults.
constexpr const char* MINIMAL =
    R"({"id": "a", "app": "veldra", "kind": "video", "title": "T", "status": "ready", "date": "2026-11-04"})";

// Gives all sixteen members a value that isn't their default or is awkward to write, so that a
// member lost or changed on the way shows up in the round trip.
Item full_item() {
  Item item;
  item.id = "take:1";
  item.app = "veldra";
  item.kind = MediaKind::Social;
  item.title = "Say \"hi\"\\ \x01\t";
  item.status = MediaStatus::Polishing;
  item.manual = true;
  item.auto_status = MediaStatus::Recording;
  // Present but empty, which has to be written as "" and read back as such; an absent network is
  // left out of the file.
  item.network = "";
  item.files = {File{"/v/a.mp4", FileRole::Video}, File{"/v/a.png", FileRole::Thumbnail}};
  item.tags = {"x", "ü"};
  item.links = {Link{"larkspool", "Draft", "larkspool://d/1"}};
  item.date = "2026-11-04T09:00";
  item.open = "{\"k\":1}";
  item.notes = "line\nnext";
  item.url = "";
  // The largest 64-bit unsigned value, 2^64 - 1. Passing through a signed integer or a double on
  // the way would change it.
  item.updated = 18446744073709551615ULL;
  return item;
}

TEST(ItemFile, WritesEveryMemberInItsPlace) {
  const auto text = item_file_text(full_item());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "id": "take:1",
  "app": "veldra",
  "kind": "social",
  "title": "Say \"hi\"\\ \u0001\t",
  "status": "polishing",
  "manual": true,
  "auto": "recording",
  "network": "",
  "files": [
    {
      "path": "/v/a.mp4",
      "role": "video"
    },
    {
      "path": "/v/a.png",
      "role": "thumbnail"
    }
  ],
  "tags": [
    "x",
    "ü"
  ],
  "links": [
    {
      "app": "larkspool",
      "label": "Draft",
      "target": "larkspool://d/1"
    }
  ],
  "date": "2026-11-04T09:00",
  "open": "{\"k\":1}",
  "notes": "line\nnext",
  "url": "",
  "updated": 18446744073709551615
})");
  const auto back = parse_item(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full_item());
}

TEST(ItemFile, MinimalFileGainsOnlyFilesAndUpdated) {
  const auto item = parse_item(MINIMAL);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_FALSE(item->manual);
  EXPECT_FALSE(item->auto_status);
  EXPECT_FALSE(item->network);
  EXPECT_FALSE(item->url);
  EXPECT_TRUE(item->files.empty() && item->tags.empty() && item->links.empty());
  EXPECT_EQ(item->updated, 0u);
  // An unset optional, a false manual and empty tags, links, open and notes are left out of the
  // file, while an empty files list and a zero updated are still written.
  EXPECT_EQ(*item_file_text(*item), R"({
  "id": "a",
  "app": "veldra",
  "kind": "video",
  "title": "T",
  "status": "ready",
  "files": [],
  "date": "2026-11-04",
  "updated": 0
})");
}

TEST(ItemFile, PathWithoutUtf8FormIsNotWritten) {
  Item item = full_item();
  // The byte FF can't occur in UTF-8, so the path has no JSON string form. Writing fails as a
  // whole instead of storing an altered path.
  item.files.push_back(File{"/v/\xFF.mp4", FileRole::Video});
  EXPECT_EQ(item_file_text(item).error(), "path contains invalid UTF-8 characters");
}

TEST(ItemFile, ReadsTheOtherAcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The positional form lists the members in the order they are written. It may stop after date,
  // the twelfth, because the four behind it have defaults.
  const Case cases[] = {
      {"unknown keys dropped", R"({"id":"a","app":"x","kind":"video","title":"T","status":"ready","date":"d",)"
                               R"("extra":{"deep":[1,2.5e3,true,null,"s"]}})"},
      {"variant as an object", R"({"id":"a","app":"x","kind":{"video":null},"title":"T","status":"ready","date":"d"})"},
      {"null auto, network and url", R"({"id":"a","app":"x","kind":"video","title":"T","status":"ready","date":"d",)"
                                     R"("auto":null,"network":null,"url":null})"},
      {"positional form", R"(["a","x","video","T","ready",false,null,null,[],[],[],"d"])"},
      {"positional file and link", R"({"id":"a","app":"x","kind":"video","title":"T","status":"ready","date":"d",)"
                                   R"("files":[["/p","clip"]],"links":[["app","L","t"]]})"},
      {"largest updated", R"({"id":"a","app":"x","kind":"video","title":"T","status":"ready","date":"d",)"
                          R"("updated":18446744073709551615})"},
      {"escapes", R"({"id":"\u00e9\ud83d\ude00\/","app":"x","kind":"video","title":"T","status":"ready","date":"d"})"},
  };
  for (const Case& c : cases) {
    const auto item = parse_item(c.text);
    // The streamed part is evaluated on failure alone, so error() isn't called on an item that was
    // read.
    EXPECT_TRUE(item.has_value()) << c.what << ": " << item.error();
  }
  // These look rows up by position, so a row added above them shifts the indexes.
  EXPECT_EQ(parse_item(cases[3].text)->date, "d");
  EXPECT_EQ(parse_item(cases[4].text)->files[0].role, FileRole::Clip);
  EXPECT_EQ(parse_item(cases[6].text)->id, "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(ItemFile, ReadingMessages) {
  // 73 characters long, which is what the columns below build on. In the row with trailing
  // characters the braces bring it to 75, the space is column 76 and the stray brace 77.
  const std::string head = R"("id":"a","app":"x","kind":"video","title":"T","status":"ready","date":"d")";
  struct Case {
    std::string text;
    std::string message;
  };
  // For an array that is too short, the length in the message is the index of the first required
  // member not found. Five elements report 11, not 5, since the members at 5 to 10 have defaults
  // and date sits at 11. One that is too long is refused at the comma after the sixteenth element.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Item at line 1 column 5"},
      {"{" + head + R"(,"id":null})", "duplicate field `id` at line 1 column 80"},
      {R"({"id":"a","app":"x","kind":"video","status":"ready"})", "missing field `title` at line 1 column 52"},
      {"{" + head + R"(,"files":[{"path":"/p"}]})", "missing field `role` at line 1 column 97"},
      {"{" + head + R"(,"links":[{"app":"a"}]})", "missing field `label` at line 1 column 95"},
      {R"({"id":"a","app":"x","kind":"Video","title":"T","status":"ready","date":"d"})",
       "unknown variant `Video`, expected one of `video`, `audio`, `image`, `blog`, `social` at line 1 column 34"},
      {R"({"id":"a","app":"x","kind":"video","title":"T","status":null,"date":"d"})",
       "invalid type: null, expected enum MediaStatus at line 1 column 60"},
      {"{" + head + R"(,"updated":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 87"},
      {"{" + head + R"(,"updated":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 88"},
      {"{" + head + R"(,"manual":null})", "invalid type: null, expected a boolean at line 1 column 88"},
      {"{" + head + R"(,"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 85"},
      {"{" + head + "} {}", "trailing characters at line 1 column 77"},
      {R"(["a","x","video","T","ready"])", "invalid length 11, expected struct Item with 16 elements at line 1 column 29"},
      {R"(["a","x"])", "invalid length 2, expected struct Item with 16 elements at line 1 column 9"},
      {R"(["a","x","video","T","ready",false,null,null,[],[],[],"d","","",null,0,1])",
       "trailing characters at line 1 column 71"},
      {"{" + head + R"(,"files":[["/p"]]})", "invalid length 1, expected struct File with 2 elements at line 1 column 90"},
      {"{\n" + head + "\n", "EOF while parsing an object at line 3 column 0"},
  };
  for (const Case& c : cases) {
    const auto item = parse_item(c.text);
    ASSERT_FALSE(item.has_value()) << c.text;
    EXPECT_EQ(item.error(), c.message) << c.text;
  }
}

TEST(ItemFile, DeepNestingInAnUnknownKeyIsRefusedNotOverflowed) {
  // The key is unknown, but its value must still be walked to be skipped. A reader that recursed
  // without a limit would run out of stack on 100000 open brackets.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto item = parse_item(deep);
  ASSERT_FALSE(item.has_value());
  // Compares just the start, leaving the position of the error open.
  EXPECT_TRUE(item.error().starts_with("recursion limit exceeded")) << item.error();
}

TEST(ItemFile, FilePathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated separators, inner "." parts and a trailing separator don't count. Case does, and ".."
  // is not resolved: /v/../a.mp4 can lead elsewhere than /a.mp4 when /v is a symbolic link.
  const Case cases[] = {
      {"/v/a.mp4", "/v/a.mp4", true},
      {"/v/a.mp4", "/v//a.mp4", true},
      {"/v/a.mp4", "/v/./a.mp4", true},
      {"/v/a.mp4", "/v/a.mp4/", true},
      {"v/a.mp4", "v/a.mp4/.", true},
      {"./a.mp4", "././a.mp4", true},
      {"./a.mp4", "a.mp4", false},  // a relative path's leading "." counts
      {"/v/a.mp4", "/v/A.mp4", false},
      {"/v/../a.mp4", "/a.mp4", false},
      {"/v/a.mp4", "v/a.mp4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((File{c.a, FileRole::Video} == File{c.b, FileRole::Video}), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_NE((File{"/v/a.mp4", FileRole::Video}), (File{"/v/a.mp4", FileRole::Clip}));
  Item stored = full_item();
  Item reported = stored;
  // Item equality has to go through the path comparison above, not through the characters of the
  // path.
  reported.files[0].path = "/v/./a.mp4/";
  EXPECT_EQ(reported, stored) << "an item whose paths differ only in form is unchanged";
}

TEST(ItemFile, EnumerationNamesAndLabels) {
  EXPECT_EQ(label(MediaKind::Blog), "Blog post");
  EXPECT_EQ(label(MediaStatus::Published), "Published");
  EXPECT_TRUE(is_post(MediaKind::Social));
  EXPECT_FALSE(is_post(MediaKind::Image));
  // Strictly later: a status is not past itself, as the next line shows.
  EXPECT_TRUE(is_past(MediaStatus::Queued, MediaStatus::Ready));
  EXPECT_FALSE(is_past(MediaStatus::Ready, MediaStatus::Ready));
  EXPECT_EQ(file_role_from_name("captions"), FileRole::Captions);
  // Names are matched with their case; "ready" is the name, "Ready" is not.
  EXPECT_FALSE(media_status_from_name("Ready"));
}

}  // namespace
}  // namespace omnera::library::mcp
