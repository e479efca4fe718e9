// A temporary library folder that $HALLICOR_LIBRARY points at for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "omnera/library/item.hpp"
#include "omnera/library/store.hpp"

namespace omnera::library::mcp {

// Tests derive from this to get a folder of their own. The variable belongs to the whole process,
// so two such tests can't run at once in one process.
class LibraryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "library-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, hence the mutable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // Not created here: a test starts with no library folder, and root has room for media files
    // outside it.
    folder = root / "library";
    ::setenv("HALLICOR_LIBRARY", folder.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HALLICOR_LIBRARY");
    std::filesystem::remove_all(root);
  }

  static Item item(std::string id, MediaKind kind = MediaKind::Video, MediaStatus status = MediaStatus::Ready,
                   std::string date = "2026-11-04") {
    Item i;
    i.id = std::move(id);
    i.app = "veldra";
    i.kind = kind;
    // Reads i.id, since id has been moved from.
    i.title = "Title of " + i.id;
    i.status = status;
    i.date = std::move(date);
    return i;
  }

  std::filesystem::path file_of(std::string_view id) const { return folder / item_file_name(id); }

  // A file that doesn't exist reads as an empty string.
  std::string bytes_of(std::string_view id) const {
    std::ifstream in(file_of(id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Creates missing parents and replaces what the file held.
  void write_raw(const std::filesystem::path& path, std::string_view text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path root;
  std::filesystem::path folder;
};

}  // namespace omnera::library::mcp
