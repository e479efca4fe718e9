#include "core/trade/file_access.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/core/trade/temp_folder.hpp"

using namespace tolvane_core::trade;

namespace {

struct Entry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
constexpr std::uint32_t NO_ID = 0xffffffff;
constexpr std::uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;

// The kernel's access-list attribute for these entries.
std::vector<std::uint8_t> acl(std::initializer_list<Entry> entries) {
  std::vector<std::uint8_t> bytes = {2, 0, 0, 0};
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

std::string name_of_group(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// The readers, or "error: ..." when the check failed.
std::optional<std::string> readers_of(const std::filesystem::path& path) {
  auto readers = readers_other_than_owner(path);
  return readers ? *readers : "error: " + readers.error().full();
}

constexpr uid_t OWNER = 1000;
constexpr gid_t GROUP_ID = 0;

TEST(ReadersFromModeAndAcl, DecidesByModeBitsAndEffectiveAclEntries) {
  const std::string group_reads = "group " + name_of_group(GROUP_ID) + " can read it";
  struct Case {
    std::string_view name;
    mode_t mode;
    std::vector<std::uint8_t> acl;
    std::optional<std::string> readers;
  };
  const Case cases[] = {
      {"owner only", 0600, {}, std::nullopt},
      {"others read", 0604, {}, "Everyone can read it"},
      {"others read beats group", 0644, {}, "Everyone can read it"},
      {"group read", 0640, {}, group_reads},
      {"group write only", 0620, {}, std::nullopt},
      {"minimal list",
       0600,
       acl({{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 0, NO_ID}, {OTHER, 0, NO_ID}}),
       std::nullopt},
      {"named user",
       0640,
       acl({{USER_OBJ, 6, NO_ID}, {USER, 4, 4242}, {GROUP_OBJ, 0, NO_ID}, {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}}),
       "user 4242 can read it"},
      {"named user capped by the mask",
       0600,
       acl({{USER_OBJ, 6, NO_ID}, {USER, 7, 4242}, {GROUP_OBJ, 4, NO_ID}, {MASK, 0, NO_ID}, {OTHER, 0, NO_ID}}),
       std::nullopt},
      {"named entry for the owner",
       0640,
       acl({{USER_OBJ, 6, NO_ID}, {USER, 4, OWNER}, {GROUP_OBJ, 0, NO_ID}, {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}}),
       std::nullopt},
      {"named group",
       0640,
       acl({{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 0, NO_ID}, {GROUP, 4, GROUP_ID}, {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}}),
       group_reads},
      {"owning group through the mask",
       0640,
       acl({{USER_OBJ, 6, NO_ID}, {USER, 2, 4242}, {GROUP_OBJ, 4, NO_ID}, {MASK, 6, NO_ID}, {OTHER, 0, NO_ID}}),
       group_reads},
  };
  for (const auto& c : cases) {
    auto readers = readers_from_mode_and_acl(S_IFREG | c.mode, OWNER, GROUP_ID, c.acl);
    ASSERT_TRUE(readers) << c.name;
    EXPECT_EQ(*readers, c.readers) << c.name;
  }
}

TEST(ReadersFromModeAndAcl, RefusesAnAttributeItCannotRead) {
  for (auto bytes : {std::vector<std::uint8_t>{2, 0, 0}, std::vector<std::uint8_t>{1, 0, 0, 0},
                     std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 6}}) {
    auto readers = readers_from_mode_and_acl(S_IFREG | 0600, OWNER, GROUP_ID, bytes);
    ASSERT_FALSE(readers);
    EXPECT_EQ(readers.error().message, "the file's access list is not in a known format");
  }
}

TEST(ReadersOtherThanOwner, ReadsTheFilesModeAndAccessList) {
  tolvane_test::TempFolder dir;
  auto file = dir / "key.json";
  tolvane_test::write_text(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(readers_of(file), std::optional<std::string>());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(readers_of(file), std::optional<std::string>("Everyone can read it"));

  auto list = acl({{USER_OBJ, 6, NO_ID}, {USER, 4, 4242}, {GROUP_OBJ, 0, NO_ID}, {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}});
  if (::setxattr(file.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  EXPECT_EQ(readers_of(file), std::optional<std::string>("user 4242 can read it"));

  // The repair the message names: chmod 600 clears the mask.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(readers_of(file), std::optional<std::string>());
}

TEST(ReadersOtherThanOwner, AMissingFileIsAnError) {
  tolvane_test::TempFolder dir;
  auto readers = readers_other_than_owner(dir / "none");
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().message, (dir / "none").string() + ": No such file or directory");
}

TEST(RestrictCommand, QuotesThePathForTheShell) {
  EXPECT_EQ(restrict_command("/home/a b/it's.json"), "chmod 600 '/home/a b/it'\\''s.json'");
}

}  // namespace
