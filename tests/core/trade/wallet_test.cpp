/*
 * Checks how a key is read from JSON text, how a key file is loaded or refused, how a new one is
 * created and how access is narrowed to the owner. The file tests each work in a TempFolder of
 * their own, where they set modes, links and access lists through direct system calls and then
 * compare exact messages or permission bits. Loading yields one of three outcomes, missing,
 * refused or loaded, and the created files are passed back through it to show that both sides
 * agree.
 */
#include "core/trade/wallet.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "tests/core/trade/temp_folder.hpp"

namespace crypto = platform::crypto;
namespace stdfs = std::filesystem;
using namespace tolvane_core::trade;
using tolvane_test::read_text;
using tolvane_test::TempFolder;
using tolvane_test::write_text;

namespace {

// Uses lstat so that a link would be judged itself and not its target. The mask 07777 keeps the
// set-id and sticky bits too, so a comparison with 0600 also fails when one of those is set.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A count other than 64 gives a well-formed array of the wrong length. The index wraps, so 65
// repeats byte 0 at the end and does not read past the array. No spaces are written, which lets
// the text be compared directly with what create_hot_wallet writes.
std::string key_json(const crypto::Keypair& keypair, std::size_t count = 64) {
  auto bytes = keypair.to_bytes();
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(bytes[i % 64]);
  }
  return text + "]";
}

// For a missing or loaded file this gives a text that matches no expected message, so the
// comparison fails and shows it, where std::get would throw.
std::string refusal(const WalletFile& file) {
  auto* refused = std::get_if<WalletFileRefused>(&file);
  return refused ? refused->message : "(not refused)";
}

// The mode is set after writing, so the umask has no say in it. A failed assertion here leaves
// only this helper; the calling test goes on.
void write_private(const stdfs::path& path, std::string_view text) {
  write_text(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// An access list: owner rw, user 4242 r, owning group none, mask r, others
// none.
const std::uint8_t USER_4242_READS[] = {2, 0, 0, 0, 1,    0,    6,    0,    0xff, 0xff, 0xff, 0xff, 2,    0, 4,
                                        0, 0x92, 0x10, 0, 0, 4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0,
                                        4, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};

// The fixed seed gives the same key on every call, so the JSON written by one call can be compared
// with the key from another.
const crypto::Keypair& sample() {
  static const auto keypair = crypto::Keypair::from_seed(std::array<std::uint8_t, 32>{1, 2, 3, 4});
  return keypair;
}

TEST(KeypairJson, ReadsTheKeypairFileFormat) {
  auto json = key_json(sample());
  // The third form puts a space before and a tab after each comma, so whitespace is tried between
  // elements as well as around the array.
  for (std::string text : {json, " \n" + json + "\n", std::regex_replace(json, std::regex(","), " ,\t")}) {
    auto keypair = read_keypair_json(text);
    ASSERT_TRUE(keypair) << keypair.error().full();
    EXPECT_EQ(*keypair, sample());
  }
}

TEST(KeypairJson, RefusesWithMessagesThatNameNoKeyByte) {
  auto json = key_json(sample());
  auto bytes = sample().to_bytes();
  auto other_public = json;
  // The last element ends right before the bracket, so rfind hits exactly that number. The modulo
  // keeps the changed value a byte, with 255 becoming 0; the failure is then the key mismatch and
  // not the range check.
  other_public.replace(other_public.rfind(std::to_string(bytes[63])), std::to_string(bytes[63]).size(),
                       std::to_string((bytes[63] + 1) % 256));
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions in the messages count from 1. Broken syntax or a bad value is reported before the
  // length: [1,-1] has only two elements, yet the message is about value 2. In [1,2.0] the 2 is
  // accepted and the dot is what fails, while 01 is refused as a number because of its leading
  // zero.
  const Case cases[] = {
      {"", "Input must be a JSON array"},
      {"{\"key\":[1]}", "Input must be a JSON array"},
      {"[]", "Expected 64 elements, found 0"},
      {key_json(sample(), 63), "Expected 64 elements, found 63"},
      {key_json(sample(), 65), "Expected 64 elements, found 65"},
      {"[256" + json.substr(json.find(',')), "value 1 of the key array is not a number from 0 to 255"},
      {"[1,-1]", "value 2 of the key array is not a number from 0 to 255"},
      {"[1,2.0]", "expected \",\" or \"]\" after value 2 of the key array"},
      {"[1,01]", "value 2 of the key array is not a number from 0 to 255"},
      {"[1,\"2\"]", "value 2 of the key array is not a number from 0 to 255"},
      {"[1,2,]", "value 3 of the key array is not a number from 0 to 255"},
      {"[1 2]", "expected \",\" or \"]\" after value 1 of the key array"},
      {"[1,2", "the key array is not closed"},
      {json + "x", "text after the key array"},
      {json + json, "text after the key array"},
      {other_public, "keypair bytes do not specify same pubkey as derived from their secret key"},
  };
  for (const auto& c : cases) {
    auto keypair = read_keypair_json(c.text);
    ASSERT_FALSE(keypair) << c.text;
    EXPECT_EQ(keypair.error().full(), c.error) << c.text;
  }
}

TEST(LoadWalletFile, NoFileIsMissingNotRefused) {
  TempFolder dir;
  EXPECT_TRUE(std::holds_alternative<WalletFileMissing>(load_wallet_file(dir / "hot-wallet.json")));
  // A link to nowhere is no file either.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_TRUE(std::holds_alternative<WalletFileMissing>(load_wallet_file(dir / "link.json")));
}

TEST(LoadWalletFile, LoadsAPrivateFile) {
  TempFolder dir;
  auto path = dir / "hot-wallet.json";
  write_private(path, key_json(sample()));
  auto file = load_wallet_file(path);
  ASSERT_TRUE(std::holds_alternative<WalletFileLoaded>(file)) << refusal(file);
  EXPECT_EQ(std::get<WalletFileLoaded>(file).keypair, sample());
}

TEST(LoadWalletFile, RefusesAFileOthersCanRead) {
  TempFolder dir;
  auto path = dir / "hot-wallet.json";
  // getgrgid returns null for a group without an entry, as can happen in containers; the message
  // is then expected to carry the bare number.
  const auto* g = ::getgrgid(::getegid());
  const std::string group = g ? g->gr_name : std::to_string(::getegid());
  struct Case {
    mode_t mode;
    std::string reader;
  };
  // With 0644 both the group and everyone else can read, and the wider audience is the one named.
  // Only 0640, which shuts the others out, brings up the group.
  const Case cases[] = {{0644, "Everyone can read it"}, {0604, "Everyone can read it"},
                        {0640, "group " + group + " can read it"}};
  for (const auto& c : cases) {
    // Not a key at all: a refusal for the readers shows it was never read.
    write_text(path, "not a key");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(refusal(load_wallet_file(path)), path.string() + " is readable by other users (" + c.reader +
                                                    "); run: chmod 600 '" + path.string() + "'");
  }
}

TEST(LoadWalletFile, RefusesAFileAnAccessListSharesUntilChmod600) {
  TempFolder dir;
  auto path = dir / "hot-wallet.json";
  write_private(path, key_json(sample()));
  if (::setxattr(path.c_str(), "system.posix_acl_access", USER_4242_READS, sizeof USER_4242_READS, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  EXPECT_EQ(refusal(load_wallet_file(path)), path.string() + " is readable by other users (user 4242 can read it); " +
                                                 "run: chmod 600 '" + path.string() + "'");
  // On a file with an access list, the group bits of the mode stand for the list's mask. Setting
  // them to zero takes away what the entry for user 4242 grants, so the advice in the message is
  // enough and the same file now loads.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(std::holds_alternative<WalletFileLoaded>(load_wallet_file(path)));
}

TEST(LoadWalletFile, RefusesWhatIsNotTheUsersOwnRegularFile) {
  TempFolder dir;
  EXPECT_EQ(refusal(load_wallet_file(dir.path())), dir.path().string() + " is not a regular file");

  auto fifo = dir / "fifo.json";
  // A plain open of a FIFO for reading waits until a writer appears, so this test would hang if
  // the loader opened it that way before checking the type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(load_wallet_file(fifo)), fifo.string() + " is not a regular file");

  // The parent is a regular file, so the lookup fails with "Not a directory". That counts as a
  // refusal, unlike a name that simply does not exist, which counts as missing.
  auto below_a_file = dir / "file" / "key.json";
  write_text(dir / "file", "x");
  EXPECT_EQ(refusal(load_wallet_file(below_a_file)), below_a_file.string() + ": Not a directory");

  // Giving a file to another user needs root, so this part is passed over for ordinary users. Root
  // could read the file regardless of its mode, which shows that ownership is checked for its own
  // sake.
  if (::geteuid() == 0) {
    auto foreign = dir / "foreign.json";
    write_private(foreign, key_json(sample()));
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(refusal(load_wallet_file(foreign)),
              foreign.string() + " belongs to another user (uid 4242); a key file must be your own");
  }
}

TEST(LoadWalletFile, PassesTheFormatReadersMessageOn) {
  TempFolder dir;
  auto path = dir / "hot-wallet.json";
  write_private(path, key_json(sample(), 63));
  EXPECT_EQ(refusal(load_wallet_file(path)), "Expected 64 elements, found 63");
  // Blanks alone would otherwise be refused as not being an array; the size message shows that the
  // limit applies before the text is parsed.
  write_private(path, std::string(70'000, ' '));
  EXPECT_EQ(refusal(load_wallet_file(path)), path.string() + " is too large to be a key file");
  EXPECT_EQ(refusal(load_wallet_file("")),
            "no key file path: the data folder could not be found (set keypair_path in trade.toml)");
}

TEST(CreateHotWallet, WritesAPrivateKeyFileThatLoadsBack) {
  TempFolder dir;
  auto path = dir / "nested" / "folder" / "hot-wallet.json";
  // Even with nothing masked off, the file gets 0600 and no more.
  mode_t old_umask = ::umask(0);
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // could otherwise leave the test early and keep it at 0 for later tests.
  auto keypair = create_hot_wallet(path);
  ::umask(old_umask);
  ASSERT_TRUE(keypair) << keypair.error().full();

  EXPECT_EQ(mode_of(path), 0600u);
  auto text = read_text(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[(\d{1,3},){63}\d{1,3}\])"))) << text.size();
  EXPECT_EQ(text, key_json(*keypair));

  auto file = load_wallet_file(path);
  ASSERT_TRUE(std::holds_alternative<WalletFileLoaded>(file)) << refusal(file);
  EXPECT_EQ(std::get<WalletFileLoaded>(file).keypair, *keypair);

  // Two wallets are two keys.
  auto second = create_hot_wallet(dir / "second.json");
  ASSERT_TRUE(second);
  EXPECT_NE(second->public_key(), keypair->public_key());
}

TEST(CreateHotWallet, NeverReplacesAFileNorFollowsALink) {
  TempFolder dir;
  auto existing = dir / "hot-wallet.json";
  write_text(existing, "keep me");
  auto made = create_hot_wallet(existing);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full(), existing.string() + ": File exists");
  EXPECT_EQ(read_text(existing), "keep me");

  auto target = dir / "target.json";
  auto link = dir / "link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  made = create_hot_wallet(link);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full(), link.string() + ": File exists");
  // The link dangles, so a create that followed it would have made this target. The error must
  // come from the link's own name being taken.
  EXPECT_FALSE(stdfs::exists(target));

  // Now the link leads to an existing file, and a create that opened it for writing could truncate
  // or overwrite this text.
  write_text(target, "the link's target");
  EXPECT_FALSE(create_hot_wallet(link));
  EXPECT_EQ(read_text(target), "the link's target");
}

TEST(CreateHotWallet, DropsEntriesAFoldersDefaultAccessListHandsOn) {
  TempFolder dir;
  auto folder = dir / "shared";
  stdfs::create_directory(folder);
  // A default list giving user 4242 read and write, with a mask that allows it.
  const std::uint8_t list[] = {2, 0, 0, 0,  1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 2,    0,    6,    0,    0x92, 0x10, 0,
                               0, 4, 0, 5,  0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0,
                               5, 0, 0xff, 0xff, 0xff, 0xff};
  // New files inherit entries from the folder's default list, so creating with mode 0600 does not
  // by itself remove the entry for user 4242; it has to be dropped explicitly.
  if (::setxattr(folder.c_str(), "system.posix_acl_default", list, sizeof list, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  auto path = folder / "hot-wallet.json";
  ASSERT_TRUE(create_hot_wallet(path));
  EXPECT_EQ(mode_of(path), 0600u);
  // A null buffer of size 0 only asks for the attribute's length. A negative result means that no
  // access list could be found, not merely one whose mask blocks it.
  EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_TRUE(std::holds_alternative<WalletFileLoaded>(load_wallet_file(path)));
}

TEST(CreateHotWallet, FailsWhereNoFolderCanBeMade) {
  TempFolder dir;
  write_text(dir / "file", "x");
  EXPECT_FALSE(create_hot_wallet(dir / "file" / "hot-wallet.json"));
  EXPECT_EQ(create_hot_wallet("").error().message,
            "no key file path: the data folder could not be found (set keypair_path in trade.toml)");
}

TEST(RestrictToCurrentUser, LeavesOnlyTheOwner) {
  TempFolder dir;
  auto path = dir / "key.json";
  write_text(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(restrict_to_current_user(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(restrict_to_current_user(dir / "none.json"));

  // The plain mode checks above have already run, so a file system without access lists skips only
  // the rest. The same file is used again, now with an entry that the mode bits alone do not show.
  if (::setxattr(path.c_str(), "system.posix_acl_access", USER_4242_READS, sizeof USER_4242_READS, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  }
  ASSERT_TRUE(restrict_to_current_user(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

}  // namespace
