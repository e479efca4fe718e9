/*
 * Items live as separate .json files in one folder, and these functions read, merge, edit and list
 * them. Reads go through read_stored, which keeps missing, unreadable and present files apart, and
 * stored_item then checks that the file holds the id asked for. Plans and added files go through
 * upsert_item, which merges them with what is on disk, while the set_ functions go through
 * change_item, which loads, edits and saves without merging. Both paths end in save_item, which
 * does not look at the file it replaces, so its callers must read that file first.
 */
#include "omnera/library/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "omnera/mcp/connect.hpp"
#include "platform/text/text.hpp"

namespace omnera::library::mcp {
namespace fs = std::filesystem;
namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

// The file's item; nothing when there is no file; the system's message or
// the reading message when it is there but is not an item.
StoreResult<std::optional<Item>> read_stored(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    // Only ENOENT counts as an absent file. Any other failure, such as a refused permission, must
    // stay an error, because upsert_item takes an empty result as leave to write a new file.
    if (errno == ENOENT) return std::optional<Item>();
    return std::unexpected(system_message(errno));
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    // A short count means either the end of the file or a read error, and ferror below tells
    // which. A file of exactly 16384 bytes takes a second pass that reads 0 bytes.
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  // errno is copied before fclose, which may change it.
  const int error = errno;
  std::fclose(file);
  // A folder opens but cannot be read.
  if (failed) return std::unexpected(system_message(error ? error : EIO));
  auto item = parse_item(bytes);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<Item>(std::move(*item));
}

std::string collision(const fs::path& path, std::string_view id, std::string_view other) {
  return fmt::format("{} holds the item {}, whose id shares a file name with {}; it was left as it is",
                     path.string(), other, id);
}

// The stored item with this id, or the reason there is none: the missing
// file's message, the reading message, or the item that shares the file.
StoreResult<Item> stored_item(const fs::path& folder, std::string_view id) {
  const fs::path path = folder / item_file_name(id);
  auto stored = read_stored(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(system_message(ENOENT));
  // Two ids can hash to one file name, so the name alone proves nothing. Without this check an
  // edit meant for one item would change the other.
  if ((*stored)->id != id) return std::unexpected(collision(path, id, (*stored)->id));
  return std::move(**stored);
}

StoreResult<fs::path> folder_or_error() {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::string(NO_FOLDER));
  return *folder;
}

// Loads the item, lets `change` edit it, stamps it and saves it.
template <class Change>
StoreResult<void> change_item(std::string_view id, Change change) {
  auto folder = folder_or_error();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto item = stored_item(*folder, id);
  if (!item) return std::unexpected(std::move(item.error()));
  change(*item);
  item->updated = now_seconds();
  return save_item(*folder, *item);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_target(const std::vector<Link>& links, const std::string& target) {
  return std::any_of(links.begin(), links.end(), [&](const Link& l) { return l.target == target; });
}

// Appends the tags and links of `from` that `to` lacks, in their order.
void take_tags_and_links(Item& to, const Item& from) {
  // Lookups go against the lists `to` came with, while additions gather in copies. With tags [a,
  // b] in `to` and [b, c] in `from`, the result is [a, b, c]. Links count as the same when their
  // targets match, and then the one in `to` is kept.
  std::vector<std::string> tags = to.tags;
  for (const std::string& tag : from.tags) {
    if (!contains(to.tags, tag)) tags.push_back(tag);
  }
  std::vector<Link> links = to.links;
  for (const Link& link : from.links) {
    if (!has_target(to.links, link.target)) links.push_back(link);
  }
  to.tags = std::move(tags);
  to.links = std::move(links);
}

bool is_alphanumeric(UChar32 c) {
  // The N mask covers all number categories, so characters such as "½" count as well as the
  // decimal digits of any script.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

std::optional<fs::path> library_dir() {
  // The variable is used as given, so a relative value is resolved against the current directory
  // of the process.
  if (const char* value = std::getenv("HALLICOR_LIBRARY"); value && *value) return fs::path(value);
  const auto roaming = omnera::mcp::roaming_data_dir(omnera::mcp::ConfigEnvironment::current());
  if (!roaming) return std::nullopt;
  return *roaming / "hallicor" / "library";
}

std::string item_file_name(std::string_view id) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : id) {
    // The cast keeps bytes above 0x7F from being sign-extended, which would flip the upper bits of
    // the hash and give another file name. The multiplication is meant to wrap at 64 bits. An
    // empty id skips the loop and gives cbf29ce484222325.json. Changing any of this would orphan
    // the files already stored.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}.json", hash);
}

// Missing and unreadable files look alike to callers here; read_stored or load_item_in must be
// used where the reason matters.
std::optional<Item> read_item_file(const fs::path& path) {
  auto stored = read_stored(path);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

std::optional<Item> load_item(std::string_view id) {
  const auto folder = library_dir();
  if (!folder) return std::nullopt;
  auto item = stored_item(*folder, id);
  if (!item) return std::nullopt;
  return std::move(*item);
}

StoreResult<Item> load_item_in(const fs::path& folder, std::string_view id) { return stored_item(folder, id); }

std::vector<Item> list_items(const fs::path& folder) {
  std::vector<Item> items;
  std::error_code ec;
  // Listing never fails: a folder that cannot be read, or stops being
  // readable part way, gives what was read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // This also passes over the .tmp files save_item leaves in the folder while it is writing.
    if (it->path().extension() != ".json") continue;
    if (auto item = read_item_file(it->path())) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Dates compare as text, which is also calendar order for the YYYY-MM-DD form of today_date:
    // "2024-05-02" comes before "2024-05-01" in this newest-first list. An empty date sorts last,
    // and equal dates fall back to the later time stamp.
    if (a.date != b.date) return a.date > b.date;
    return a.updated > b.updated;
  });
  return items;
}

std::vector<Item> all_items() {
  const auto folder = library_dir();
  return folder ? list_items(*folder) : std::vector<Item>();
}

// Replaces whatever is at the item's path, without checking whose item it is and without touching
// the time stamp; both are the caller's business.
StoreResult<void> save_item(const fs::path& folder, const Item& item) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = folder / item_file_name(item.id);
  fs::path temporary = path;
  // The temporary file sits in the same folder because a rename can't cross file systems. The
  // process id keeps two programs from writing the same one: with process 4242,
  // cbf29ce484222325.json is written as cbf29ce484222325.4242.tmp.
  temporary.replace_extension(fmt::format("{}.tmp", ::getpid()));
  // The text is made before any file is opened, so an item that can't be written out leaves the
  // disk as it was.
  auto text = item_file_text(item);
  if (!text) return std::unexpected(std::move(text.error()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(system_message(errno));
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    // Closing flushes the buffer, so a full disk may show only here. The stream has to be tested
    // after it and before the rename, or a cut-off file could replace a good one.
    out.close();
    if (!out) return std::unexpected(system_message(errno ? errno : EIO));
  }
  // On POSIX the rename swaps the file in one step, so another reader sees either the old item or
  // the new one, never half of one.
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

StoreResult<Item> upsert_item(const fs::path& folder, Item incoming) {
  const fs::path path = folder / item_file_name(incoming.id);
  // auto_status records what was last reported, apart from `status`, which set_item_status may
  // change. The next upsert compares against it.
  incoming.auto_status = incoming.status;
  auto read = read_stored(path);
  // Only a missing file means there is nothing to merge with; a file that is
  // there but does not read may be another app's newer format or a hand
  // edit, and is never written over.
  if (!read) {
    return std::unexpected(
        fmt::format("{} can't be read as an item, so it was left as it is: {}", path.string(), read.error()));
  }
  if (*read) {
    const Item& stored = **read;
    if (stored.id != incoming.id) return std::unexpected(collision(path, incoming.id, stored.id));
    // The merge fills gaps only: incoming notes and url win when present, and the stored ones
    // survive when they are absent. Incoming tags and links come first.
    take_tags_and_links(incoming, stored);
    if (incoming.notes.empty()) incoming.notes = stored.notes;
    if (!incoming.url) incoming.url = stored.url;
    // A repeated report must not undo a status set by hand. If Ready was reported and
    // set_item_status then chose another status, a second Ready equals auto_status, so the stored
    // status, manual flag and date all stay. A new report wins only if is_past also places it
    // beyond the stored status. Posts always take the incoming values.
    const bool reported_further = incoming.status != stored.auto_status && is_past(incoming.status, stored.status);
    if (!is_post(incoming.kind) && !reported_further) {
      incoming.status = stored.status;
      incoming.manual = stored.manual;
      incoming.date = stored.date;
    }
    // With the stored time stamp taken over, time alone makes no difference in the comparison
    // below. An upsert that changes nothing then returns without writing and without moving the
    // item up in the listing.
    incoming.updated = stored.updated;
    if (incoming == stored) return incoming;
  }
  incoming.updated = now_seconds();
  if (auto saved = save_item(folder, incoming); !saved) return std::unexpected(std::move(saved.error()));
  return incoming;
}

StoreResult<void> set_item_status(std::string_view id, MediaStatus status) {
  return change_item(id, [&](Item& item) {
    item.status = status;
    // auto_status is left as it is, so upsert_item can still recognise a repeat of the earlier
    // report.
    item.manual = true;
    item.date = today_date();
  });
}

StoreResult<void> set_item_tags(std::string_view id, const std::vector<std::string>& tags) {
  return change_item(id, [&](Item& item) {
    // The given list replaces the old one. Blank tags are dropped, and repeated tags are kept.
    item.tags.clear();
    for (const std::string& tag : tags) {
      std::string trimmed = platform::text::trim_unicode(tag);
      if (!trimmed.empty()) item.tags.push_back(std::move(trimmed));
    }
  });
}

StoreResult<void> set_item_notes(std::string_view id, std::string_view notes) {
  return change_item(id, [&](Item& item) { item.notes = platform::text::trim_unicode(notes); });
}

StoreResult<Item> plan_item(MediaKind kind, std::string_view title, std::string_view date, std::string_view notes,
                            std::vector<std::string> tags) {
  auto folder = folder_or_error();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::uint64_t now = now_seconds();
  Item item;
  item.title = platform::text::trim_unicode(title);
  // A plan titled "Top 5" made at second 1700000000 gets the id plan:1700000000-top-5. The same
  // title planned twice within one second gives the same id, and upsert_item merges the two.
  item.id = fmt::format("plan:{}-{}", now, slug(item.title));
  item.app = "library";
  item.kind = kind;
  item.status = MediaStatus::Planned;
  item.tags = std::move(tags);
  item.date = platform::text::trim_unicode(date);
  item.notes = platform::text::trim_unicode(notes);
  item.updated = now;
  return upsert_item(*folder, std::move(item));
}

StoreResult<Item> fulfil_plan_item(std::string_view plan_id, std::string_view item_id) {
  auto folder = folder_or_error();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // One file cannot be both: saving the item and then deleting the plan's
  // file would delete the item.
  if (plan_id == item_id) {
    return std::unexpected(fmt::format("{} can't be both the plan and the item made for it", plan_id));
  }
  auto plan = load_item_in(*folder, plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The plan's file is deleted at the end, so anything not in the Planned state is refused before
  // a change is made.
  if (plan->status != MediaStatus::Planned) return std::unexpected(fmt::format("{} isn't a planned idea", plan_id));
  // Both loads verify the id inside the file, so two different ids that share a file name can't
  // both get this far.
  auto made = load_item_in(*folder, item_id);
  if (!made) return std::unexpected(std::move(made.error()));
  if (made->notes.empty()) {
    made->notes = plan->notes;
  } else if (!plan->notes.empty()) {
    // The plan's notes go first, separated from the item's own by a blank line.
    made->notes = fmt::format("{}\n\n{}", plan->notes, made->notes);
  }
  take_tags_and_links(*made, *plan);
  made->updated = now_seconds();
  if (auto saved = save_item(*folder, *made); !saved) return std::unexpected(std::move(saved.error()));
  std::error_code ec;
  // The plan goes only after the merged item is on disk, so a failed save loses nothing. If the
  // removal fails, the caller gets an error although the item has already been saved. A plan file
  // that has vanished meanwhile is not an error.
  fs::remove(*folder / item_file_name(plan_id), ec);
  if (ec) return std::unexpected(ec.message());
  return std::move(*made);
}

StoreResult<std::vector<Item>> add_files(const std::vector<fs::path>& paths) {
  auto folder = folder_or_error();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Listed once, before anything is added. A path given twice in one call isn't found here, but it
  // yields the same id both times, so the second pass merges into the first one's file.
  const std::vector<Item> existing = list_items(*folder);
  std::vector<Item> added;
  for (const fs::path& path : paths) {
    const auto kind = kind_for_extension(path);
    if (!kind) continue;
    const bool known = std::any_of(existing.begin(), existing.end(), [&](const Item& item) {
      return std::any_of(item.files.begin(), item.files.end(), [&](const File& f) { return same_path(f.path, path); });
    });
    if (known) continue;
    Item item;
    item.id = "library:" + platform::text::lossy_utf8(path.native());
    item.app = "library";
    item.kind = *kind;
    item.title = platform::text::lossy_utf8(path.stem().native());
    item.status = MediaStatus::Ready;
    const FileRole role = *kind == MediaKind::Video   ? FileRole::Video
                          : *kind == MediaKind::Audio ? FileRole::Audio
                                                      : FileRole::Image;
    item.files.push_back(File{path, role});
    item.date = today_date();
    item.updated = now_seconds();
    auto stored = upsert_item(*folder, std::move(item));
    // Stops at the first failure. Items stored by earlier passes stay on disk, though the caller
    // receives only the error.
    if (!stored) return std::unexpected(std::move(stored.error()));
    added.push_back(std::move(*stored));
  }
  return added;
}

std::optional<MediaKind> kind_for_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".png" has no kind. Only the part
  // after the last dot counts: "clip.final.MP4" is a video.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!platform::text::is_valid_utf8(extension)) return std::nullopt;
  extension = platform::text::to_lower_unicode(extension);
  static const std::pair<std::string_view, MediaKind> table[] = {
      {"mp4", MediaKind::Video},  {"mov", MediaKind::Video},  {"m4v", MediaKind::Video},
      {"mkv", MediaKind::Video},  {"webm", MediaKind::Video}, {"gif", MediaKind::Video},
      {"mp3", MediaKind::Audio},  {"wav", MediaKind::Audio},  {"m4a", MediaKind::Audio},
      {"aac", MediaKind::Audio},  {"ogg", MediaKind::Audio},  {"flac", MediaKind::Audio},
      {"opus", MediaKind::Audio}, {"png", MediaKind::Image},  {"jpg", MediaKind::Image},
      {"jpeg", MediaKind::Image}, {"webp", MediaKind::Image}, {"heic", MediaKind::Image},
  };
  for (const auto& [ext, kind] : table) {
    if (extension == ext) return kind;
  }
  return std::nullopt;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // The comparison by components comes first because it needs no disk access and works for files
  // that no longer exist. canonical resolves links but fails on a missing file, and then the paths
  // count as different.
  if (same_components(a, b)) return true;
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string today_date() {
  return platform::text::format_local_time(static_cast<std::int64_t>(now_seconds()), "%Y-%m-%d");
}

std::string slug(std::string_view title) {
  const std::string lower = platform::text::to_lower_unicode(title);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.append(is_alphanumeric(c) ? c : UChar32('-'));
    // Text is UTF-16 here, so a character outside the basic plane takes two units and the index
    // must step over both.
    i += U16_LENGTH(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace omnera::library::mcp
