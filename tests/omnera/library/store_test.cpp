/*
 * Checks how library items are kept as JSON files in a folder: how an id becomes a file name, how
 * the folder is listed, and how a new report is merged into what is stored. The tests put items in
 * place with save_item, or raw bytes with write_raw, call the function under test, then look again
 * through load_item or bytes_of. save_item and upsert_item are given the folder, whereas load_item
 * and the hand edits take an id and find the folder themselves. Some tests change environment
 * variables, which hold for the whole process.
 */
#include "omnera/library/store.hpp"

#include <gtest/gtest.h>

#include "tests/omnera/library/library_fixture.hpp"

namespace omnera::library::mcp {
namespace {

namespace fs = std::filesystem;
using Store = LibraryFolder;

// The name is the 64-bit hash in hex plus .json, so an id with slashes or colons, such as
// library:/a/clip.mp4, still gives one plain file name. A different hash would leave items already
// on disk under names that are no longer looked up.
TEST(StoreNames, FileNamesAreTheFnv1aHashOfTheId) {
  EXPECT_EQ(item_file_name("abc"), "e71fa2190541574b.json");
  // With no bytes to mix in, the hash keeps its starting value, so an empty id still gets an
  // ordinary name.
  EXPECT_EQ(item_file_name(""), "cbf29ce484222325.json");
}

TEST(StoreNames, KindForExtension) {
  struct Case {
    const char* path;
    std::optional<MediaKind> kind;
  };
  // The last suffix decides and its case is ignored, so x.tar.gif counts by .gif, as a video. A
  // leading dot marks a hidden file and not an extension, which leaves .mp4 without a kind, and a
  // stray byte that isn't valid UTF-8 matches nothing.
  const Case cases[] = {
      {"/a/clip.MP4", MediaKind::Video}, {"/a/x.tar.gif", MediaKind::Video}, {"/a/s.opus", MediaKind::Audio},
      {"/a/p.heic", MediaKind::Image},   {"/a/.mp4", std::nullopt},          {"/a/notes.txt", std::nullopt},
      {"/a/noext", std::nullopt},        {"/a/x.\xFFmp4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_for_extension(c.path), c.kind) << c.path;
}

TEST(StoreNames, SamePathComparesComponentsBeforeTheFiles) {
  // None of these exist, so only the comparison of the paths can decide.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Single dots, doubled slashes and a trailing slash drop out, but case counts. A .. is not
  // folded away, because a symbolic link at /nowhere could make /nowhere/../x.mp4 a different file
  // from /x.mp4.
  const Case cases[] = {
      {"/nowhere/x.mp4", "/nowhere/x.mp4", true},
      {"/nowhere/./x.mp4", "/nowhere/x.mp4", true},
      {"/nowhere//x.mp4", "/nowhere/x.mp4/", true},
      {"/nowhere/X.mp4", "/nowhere/x.mp4", false},
      {"/nowhere/../x.mp4", "/x.mp4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(StoreNames, Slug) {
  // The colon and the blank after it each become a hyphen and runs are not merged, hence the two
  // hyphens.
  EXPECT_EQ(slug("Demo: Part 2"), "demo--part-2");
  // Lower case follows Unicode: the Σ that ends the word becomes ς, not σ, and the Arabic-Indic
  // digit is kept as a digit.
  EXPECT_EQ(slug("Ünïcode ΣΑΣ ٣"), "ünïcode-σας-٣");
}

TEST(StoreNames, LibraryFolderFollowsTheVariableThenTheConfigFolder) {
  ::setenv("HALLICOR_LIBRARY", "/some/where", 1);
  EXPECT_EQ(library_dir(), fs::path("/some/where"));
  ::unsetenv("HALLICOR_LIBRARY");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // HALLICOR_LIBRARY has to be gone by now because it is looked at first. It names the library
  // itself, while the config folder gets hallicor/library added.
  EXPECT_EQ(library_dir(), fs::path("/cfg/hallicor/library"));
  ::unsetenv("XDG_CONFIG_HOME");
}

// Dates sort as text, newest first, so 2026-11-04T09:00 comes before its own prefix 2026-11-04.
// Items c and d share a date, and the larger updated puts d ahead although it was saved last.
TEST_F(Store, ListsOnlyItemFilesNewestFirst) {
  ASSERT_TRUE(save_item(folder, item("a", MediaKind::Video, MediaStatus::Ready, "2026-11-04")));
  ASSERT_TRUE(save_item(folder, item("b", MediaKind::Video, MediaStatus::Ready, "2026-11-04T09:00")));
  Item older = item("c", MediaKind::Video, MediaStatus::Ready, "2026-11-03");
  ASSERT_TRUE(save_item(folder, older));
  Item later = item("d", MediaKind::Video, MediaStatus::Ready, "2026-11-03");
  later.updated = 5;
  ASSERT_TRUE(save_item(folder, later));
  // The first two hold valid item text, so it is their names alone that keep them out; junk.json
  // has a fitting name but doesn't parse, and is passed over without failing the listing.
  write_raw(folder / "x.JSON", *item_file_text(item("upper")));
  write_raw(folder / "x.json.tmp", *item_file_text(item("tmp")));
  write_raw(folder / "junk.json", "{");

  std::vector<std::string> ids;
  for (const Item& i : list_items(folder)) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_TRUE(list_items(root / "missing").empty());
}

TEST_F(Store, MergeKeepsAStatusSetByHandUntilTheWriterMovesPastIt) {
  Item stored = item("take", MediaKind::Video, MediaStatus::Polishing, "2026-11-01");
  stored.manual = true;
  stored.auto_status = MediaStatus::Recording;
  struct Case {
    // What the incoming item says; the three fields after it are what the merged item must hold.
    MediaStatus reported;
    MediaStatus status;
    bool manual;
    const char* date;
  };
  // The writer last reported Recording and a person then chose Polishing. Hearing Recording again
  // keeps Polishing and the stored date. Planned differs from the last report but is a step back,
  // so it changes neither. Ready goes past the choice: it takes over, clears manual and brings its
  // own date.
  const Case cases[] = {
      {MediaStatus::Recording, MediaStatus::Polishing, true, "2026-11-01"},
      {MediaStatus::Ready, MediaStatus::Ready, false, "2026-11-09"},
      {MediaStatus::Planned, MediaStatus::Polishing, true, "2026-11-01"},
  };
  for (const Case& c : cases) {
    // upsert_item stores its result, so the starting item is put back for each row; otherwise the
    // Ready row would leave manual cleared for the Planned row.
    ASSERT_TRUE(save_item(folder, stored));
    auto merged = upsert_item(folder, item("take", MediaKind::Video, c.reported, "2026-11-09"));
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->status, c.status) << json_name(c.reported);
    EXPECT_EQ(merged->manual, c.manual) << json_name(c.reported);
    EXPECT_EQ(merged->date, c.date) << json_name(c.reported);
    // The last report is remembered even when the status set by hand is kept, so that later
    // reports are compared with it.
    EXPECT_EQ(merged->auto_status, c.reported);
    EXPECT_EQ(load_item("take"), merged);
  }
  // A post's reported status always wins.
  Item post = stored;
  post.kind = MediaKind::Blog;
  ASSERT_TRUE(save_item(folder, post));
  // The same Planned report was held back for a video in the last row above, so the kind makes the
  // difference.
  EXPECT_EQ(upsert_item(folder, item("take", MediaKind::Blog, MediaStatus::Planned))->status, MediaStatus::Planned);
}

TEST_F(Store, MergeAddsStoredTagsLinksNotesAndUrl) {
  Item stored = item("x");
  stored.tags = {"a", "b"};
  stored.links = {Link{"l", "One", "t1"}, Link{"l", "Two", "t2"}};
  stored.notes = "kept";
  stored.url = "https://example.test/x";
  ASSERT_TRUE(save_item(folder, stored));
  Item incoming = item("x");
  incoming.tags = {"b"};
  // Shares only its target, t1, with a stored link. Links are matched by target, so this one
  // replaces One, and the stored t2 is added after it.
  incoming.links = {Link{"m", "Other name", "t1"}};
  auto merged = upsert_item(folder, incoming);
  ASSERT_TRUE(merged.has_value());
  // Incoming tags come first, then the stored ones not yet there: b, then a, with b not repeated.
  EXPECT_EQ(merged->tags, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(merged->links.size(), 2u);
  EXPECT_EQ(merged->links[0].label, "Other name");
  EXPECT_EQ(merged->links[1].target, "t2");
  EXPECT_EQ(merged->notes, "kept");
  EXPECT_EQ(merged->url, stored.url);
}

TEST_F(Store, AReportThatChangesNothingWritesNothing) {
  auto first = upsert_item(folder, item("same"));
  ASSERT_TRUE(first.has_value());
  Item aged = *first;
  // An old stamp that a fresh write would replace, so finding 12345 again shows that the second
  // report was not stored.
  aged.updated = 12345;
  ASSERT_TRUE(save_item(folder, aged));
  const std::string before = bytes_of("same");
  auto again = upsert_item(folder, item("same"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->updated, 12345u);
  EXPECT_EQ(bytes_of("same"), before);
}

TEST_F(Store, NeverWritesOverAFileItCannotAccountFor) {
  // A file that does not read, a folder in the file's place, and another
  // item whose id shares the file name: each stays as it is.
  write_raw(file_of("broken"), "{\"id\": ");
  auto broken = upsert_item(folder, item("broken"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("left as it is"), std::string::npos) << broken.error();
  EXPECT_EQ(bytes_of("broken"), "{\"id\": ");

  fs::create_directories(file_of("dir"));
  EXPECT_FALSE(upsert_item(folder, item("dir")).has_value());
  EXPECT_TRUE(fs::is_directory(file_of("dir")));

  Item other = item("other");
  // Stands for two ids with the same hash: the file named for mine holds the item other.
  write_raw(file_of("mine"), *item_file_text(other));
  auto collided = upsert_item(folder, item("mine"));
  ASSERT_FALSE(collided.has_value());
  EXPECT_NE(collided.error().find("holds the item other"), std::string::npos) << collided.error();
  EXPECT_EQ(bytes_of("mine"), *item_file_text(other));
  // The id inside the file counts, not the file name, so mine reads as absent instead of coming
  // back as other, and a hand edit fails without touching the bytes.
  EXPECT_FALSE(load_item("mine"));
  EXPECT_FALSE(set_item_notes("mine", "n").has_value());
  EXPECT_EQ(bytes_of("mine"), *item_file_text(other));
}

TEST_F(Store, HandEditsTrimAndStamp) {
  ASSERT_TRUE(save_item(folder, item("e")));
  // Blank tags are dropped after trimming, but a repeated tag stays: the five given become a, b,
  // a.
  ASSERT_TRUE(set_item_tags("e", {"  a ", "", " \t", "b", "a"}));
  EXPECT_EQ(load_item("e")->tags, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_TRUE(set_item_notes("e", "  some notes \n"));
  EXPECT_EQ(load_item("e")->notes, "some notes");
  ASSERT_TRUE(set_item_notes("e", "   "));
  EXPECT_EQ(load_item("e")->notes, "");
  ASSERT_TRUE(set_item_status("e", MediaStatus::Queued));
  const Item after = *load_item("e");
  EXPECT_EQ(after.status, MediaStatus::Queued);
  // This flag is what lets the merge hold the chosen status against later reports.
  EXPECT_TRUE(after.manual);
  EXPECT_EQ(after.date, today_date());
  EXPECT_GT(after.updated, 0u);
  EXPECT_FALSE(set_item_status("absent", MediaStatus::Ready).has_value());
}

TEST_F(Store, FulfilHandsThePlanOver) {
  auto plan = plan_item(MediaKind::Video, " Demo: Part 2 ", "2026-11-04", " outline ", {"p", "shared"});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(plan->id.starts_with("plan:"));
  // The title is trimmed before the slug is made; otherwise its last blank would leave a hyphen at
  // the end.
  EXPECT_TRUE(plan->id.ends_with("-demo--part-2"));
  EXPECT_EQ(plan->title, "Demo: Part 2");
  Item made = item("made");
  made.notes = "take notes";
  made.tags = {"shared"};
  ASSERT_TRUE(save_item(folder, made));

  auto done = fulfil_plan_item(plan->id, "made");
  ASSERT_TRUE(done.has_value()) << done.error();
  // The plan's notes go first, with a blank line between. For tags it is the made item's that
  // lead, followed by the plan's missing ones.
  EXPECT_EQ(done->notes, "outline\n\ntake notes");
  EXPECT_EQ(done->tags, (std::vector<std::string>{"shared", "p"}));
  EXPECT_FALSE(fs::exists(file_of(plan->id)));
  EXPECT_EQ(load_item("made"), done);

  // Success deletes the plan's file, so using one id for both would delete the item just made.
  EXPECT_EQ(fulfil_plan_item("made", "made").error(), "made can't be both the plan and the item made for it");
  EXPECT_TRUE(fs::exists(file_of("made")));
  ASSERT_TRUE(save_item(folder, item("ready-one")));
  EXPECT_EQ(fulfil_plan_item("ready-one", "made").error(), "ready-one isn't a planned idea");
}

TEST_F(Store, AddFilesSkipsWhatIsKnownOrNotMedia) {
  fs::create_directories(root / "media");
  const fs::path video = root / "media" / "clip.MP4";
  const fs::path text = root / "media" / "notes.txt";
  write_raw(video, "v");
  write_raw(text, "t");
  auto added = add_files({text, video, video});
  ASSERT_TRUE(added.has_value()) << added.error();
  // The text file is skipped, but naming the video twice gives two entries holding the same item.
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ((*added)[0], (*added)[1]);
  EXPECT_EQ((*added)[0].title, "clip");
  EXPECT_EQ((*added)[0].id, "library:" + video.string());
  EXPECT_EQ((*added)[0].files, (std::vector<File>{File{video, FileRole::Video}}));
  EXPECT_EQ((*added)[0].status, MediaStatus::Ready);
  // The same file under another form of its path is already there.
  const fs::path other_form = root / "media" / ".." / "media" / "clip.MP4";
  // Nothing new is a success with an empty list, not an error.
  EXPECT_TRUE(add_files({other_form})->empty());
  ::unsetenv("HALLICOR_LIBRARY");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  // Copied before HOME is changed, because the pointer from getenv may not stay valid after
  // setenv.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "relative", 1);
  // Relative values are not accepted for either variable, so no place for the library is left.
  EXPECT_EQ(add_files({video}).error(), NO_FOLDER);
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace omnera::library::mcp
