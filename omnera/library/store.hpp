// The media library folder: one item file per item, named from a hash of the
// item's id, replaced whole through a temporary file and a rename. Other apps
// write the same folder at any time, so nothing is cached: every operation
// reads what is on disk.
//
// The store never writes over a file it cannot account for: a file that is
// there but cannot be read or is not an item, or one that holds another
// item whose id happens to hash to the same name, is left as it is and the
// write fails with a message saying so.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omnera/library/item.hpp"

namespace omnera::library::mcp {

template <class T>
using StoreResult = std::expected<T, std::string>;

inline constexpr std::string_view NO_FOLDER = "no settings folder on this computer";

// $HALLICOR_LIBRARY when set to a non-empty value, else
// <roaming>/hallicor/library ($XDG_CONFIG_HOME or ~/.config); none without
// either.
std::optional<std::filesystem::path> library_dir();

// "{:016x}.json" of the FNV-1a 64 hash of the id's bytes.
std::string item_file_name(std::string_view id);

std::optional<Item> read_item_file(const std::filesystem::path& path);
std::optional<Item> load_item(std::string_view id);
StoreResult<Item> load_item_in(const std::filesystem::path& folder, std::string_view id);
std::vector<Item> list_items(const std::filesystem::path& folder);
std::vector<Item> all_items();

StoreResult<void> save_item(const std::filesystem::path& folder, const Item& item);
StoreResult<Item> upsert_item(const std::filesystem::path& folder, Item incoming);

StoreResult<void> set_item_status(std::string_view id, MediaStatus status);
StoreResult<void> set_item_tags(std::string_view id, const std::vector<std::string>& tags);
StoreResult<void> set_item_notes(std::string_view id, std::string_view notes);
StoreResult<Item> plan_item(MediaKind kind, std::string_view title, std::string_view date, std::string_view notes,
                            std::vector<std::string> tags);
StoreResult<Item> fulfil_plan_item(std::string_view plan_id, std::string_view item_id);
StoreResult<std::vector<Item>> add_files(const std::vector<std::filesystem::path>& paths);

std::optional<MediaKind> kind_for_extension(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
std::string today_date();

// Seconds since 1970, 0 when the clock is earlier.
std::uint64_t now_seconds();

// The title lower-cased with every character that is not a letter or a
// number replaced by "-", one for one.
std::string slug(std::string_view title);

}  // namespace omnera::library::mcp
