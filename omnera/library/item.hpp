// One item of the media library that the maker's apps share: its record, the
// three enumerations it uses, and the exact text of its file.
//
// Several apps read and write the same files, so the key names, their order,
// which keys are left out and the enumeration names are fixed. Reading is
// strict: a key twice, a wrong type, an unknown name or a missing required
// key makes the whole file unreadable, with a message that ends in the line
// and column where reading stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace omnera::library::mcp {

enum class MediaKind : std::uint8_t { Video, Audio, Image, Blog, Social };
enum class MediaStatus : std::uint8_t { Planned, Recording, Polishing, Ready, Queued, Posted, Published };
enum class FileRole : std::uint8_t { Source, Video, Clip, Audio, Thumbnail, Image, Captions, Text, Other };

std::string_view json_name(MediaKind kind);
std::string_view json_name(MediaStatus status);
std::string_view json_name(FileRole role);

// The value whose JSON name is exactly `name` (lower case, no alias).
std::optional<MediaKind> media_kind_from_name(std::string_view name);
std::optional<MediaStatus> media_status_from_name(std::string_view name);
std::optional<FileRole> file_role_from_name(std::string_view name);

// "Video", "Blog post", "Planned", ...: the texts items are searched by.
std::string_view label(MediaKind kind);
std::string_view label(MediaStatus status);

// Blogs and social posts.
bool is_post(MediaKind kind);

// Statuses in the order of progress: Queued is past Ready.
inline bool is_past(MediaStatus status, MediaStatus other) { return status > other; }

inline constexpr MediaKind ALL_KINDS[] = {MediaKind::Video, MediaKind::Audio, MediaKind::Image, MediaKind::Blog,
                                          MediaKind::Social};
inline constexpr MediaStatus ALL_STATUSES[] = {MediaStatus::Planned, MediaStatus::Recording, MediaStatus::Polishing,
                                               MediaStatus::Ready,   MediaStatus::Queued,    MediaStatus::Posted,
                                               MediaStatus::Published};

// Whether two paths have the same components: repeated and trailing
// separators and "." components (but a relative path's leading ".") do not
// count, letter case does.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

struct File {
  std::filesystem::path path;  // compared by same_components
  FileRole role = FileRole::Source;

  bool operator==(const File& other) const { return same_components(path, other.path) && role == other.role; }
};

struct Link {
  std::string app;
  std::string label;
  std::string target;

  bool operator==(const Link&) const = default;
};

// The fields in the order their keys are written.
struct Item {
  std::string id;
  std::string app;
  MediaKind kind = MediaKind::Video;
  std::string title;
  MediaStatus status = MediaStatus::Planned;
  bool manual = false;
  std::optional<MediaStatus> auto_status;  // key "auto"
  std::optional<std::string> network;
  std::vector<File> files;
  std::vector<std::string> tags;
  std::vector<Link> links;
  std::string date;
  std::string open;
  std::string notes;
  std::optional<std::string> url;
  std::uint64_t updated = 0;

  bool operator==(const Item&) const = default;
};

// The item file's text: two-space indented JSON without a final line end.
// Fails with "path contains invalid UTF-8 characters" when a file path is
// not UTF-8.
std::expected<std::string, std::string> item_file_text(const Item& item);

// The item a file's bytes hold, or the reading message followed by
// " at line {} column {}".
std::expected<Item, std::string> parse_item(std::string_view bytes);

}  // namespace omnera::library::mcp
