#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "omnera/update_check.hpp"
#include "tests/fakes/unprivileged.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::update_check {
namespace {

using omnera::testing::read_text;
using omnera::testing::TempFolder;
using omnera::testing::write_text;

constexpr std::string_view PAGE = "https://site/en/apps/tolvane";

// The map is pasted in as raw JSON without escaping, so a table can pass repeated keys or odd
// values. The tag is fixed at t1, which the final check of ManifestReading expects back.
std::string manifest(std::string version, std::string linux_map) {
  return R"({"version":")" + version + R"(","tag":"t1","platforms":{"linux":)" + linux_map + "}}";
}

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // Leading lowercase v's are dropped, and text after the third number is ignored when it begins
  // with a dot, minus or plus; a trailing space refuses the whole text. A plus sign is accepted
  // before the first two numbers but not before the third. Each number must fit 32 bits:
  // 4294967295 is read, 4294967296 is not.
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},        {"v1.2.3", Version{1, 2, 3}},       {"vv1.2.3", Version{1, 2, 3}},
      {"1.2.3-beta.1", Version{1, 2, 3}}, {"1.2.3+build.7", Version{1, 2, 3}}, {"1.2.3.4", Version{1, 2, 3}},
      {"+1.+2.3", Version{1, 2, 3}},      {"01.002.0003", Version{1, 2, 3}},  {"4294967295.0.0", Version{UINT32_MAX, 0, 0}},
      {"1.2", std::nullopt},              {"1.2.x", std::nullopt},            {"V1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},           {"1.2.3 ", std::nullopt},           {"4294967296.0.0", std::nullopt},
      {"1..3", std::nullopt},             {"1.2.+3", std::nullopt},           {"", std::nullopt},
      // A version text from a manifest never names a folder here, but it
      // must still read as a version only when it is one.
      {"0.2.0-/../../x", Version{0, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  // Compares by number: as plain text 0.10.0 would sort before 0.9.9, because 1 comes before 9.
  EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.9.9"));
}

TEST(ChooseArtifact, VersionRule) {
  const std::string artifacts = R"({"appimage":{"url":"https://d/a.AppImage","sha256":"ab"}})";
  struct Case {
    std::string manifest_version;
    std::string running;
    bool offered;
  };
  // An offer needs two readable versions, with the manifest's strictly greater. A suffix does not
  // count, so 0.1.49-beta reads as 0.1.49: newer than 0.1.48, but equal to 0.1.49 and then not
  // offered.
  const Case cases[] = {{"0.1.48", "0.1.48", false}, {"v0.1.49", "0.1.48", true}, {"0.10.0", "0.9.9", true},
                        {"1.0", "0.1.48", false},    {"0.1.49-beta", "0.1.48", true}, {"0.1.49-beta", "0.1.49", false},
                        {"0.1.49", "junk", false}};
  for (const auto& c : cases) {
    auto info = choose_artifact(manifest(c.manifest_version, artifacts), c.running, "linux", "x86_64", PAGE);
    EXPECT_EQ(info.has_value(), c.offered) << c.manifest_version << " vs " << c.running;
    if (info) {
      // The version text is passed on as written, so v0.1.49 keeps its v.
      EXPECT_EQ(info->version, c.manifest_version);
    }
  }
}

TEST(ChooseArtifact, WhichDownload) {
  struct Case {
    std::string linux_map;
    std::string arch;
    std::string url;  // chosen url, or the page
  };
  const std::string page(PAGE);
  // The order of preference shows in the pairs: appimage wins wherever it is listed, then tarball,
  // then a key naming the architecture. For x86_64, amd64 beats x64, and a key containing x86_64
  // beats one containing x64. Between b-x86_64 and a-x86_64 the alphabetically first is taken,
  // although it is listed second. A lone entry is taken whatever its key, while two unknown keys
  // lead to the page. A repeated key keeps its last value, which leaves one entry here.
  const Case cases[] = {
      {R"({"tarball":{"url":"https://d/t"},"deb":{"url":"https://d/d"},"appimage":{"url":"https://d/a"}})", "x86_64",
       "https://d/a?src=updater"},
      {R"({"tarball":{"url":"https://d/t"},"x86_64":{"url":"https://d/x"}})", "x86_64", "https://d/t?src=updater"},
      {R"({"amd64":{"url":"https://d/amd"},"x64":{"url":"https://d/x64"}})", "x86_64", "https://d/amd?src=updater"},
      {R"({"b-x64":{"url":"https://d/b"},"a-x86_64-z":{"url":"https://d/a"}})", "x86_64", "https://d/a?src=updater"},
      {R"({"b-x86_64":{"url":"https://d/b"},"a-x86_64":{"url":"https://d/a"}})", "x86_64", "https://d/a?src=updater"},
      {R"({"arm64":{"url":"https://d/arm"},"x86_64":{"url":"https://d/x"}})", "aarch64", "https://d/arm?src=updater"},
      {R"({"riscv64":{"url":"https://d/r"},"x86_64":{"url":"https://d/x"}})", "riscv64", "https://d/r?src=updater"},
      {R"({"anything":{"url":"https://d/one?x=1"}})", "x86_64", "https://d/one?x=1?src=updater"},
      {R"({"one":{"url":"https://d/1"},"two":{"url":"https://d/2"}})", "x86_64", page},
      {R"({"appimage":{"url":""}})", "x86_64", page},
      {R"({"x":{"url":"https://d/1"},"x":{"url":"https://d/2"}})", "x86_64", "https://d/2?src=updater"},
      {R"({})", "x86_64", page},
  };
  for (const auto& c : cases) {
    auto info = choose_artifact(manifest("0.2.0", c.linux_map), "0.1.0", "linux", c.arch, PAGE);
    ASSERT_TRUE(info) << c.linux_map;
    EXPECT_EQ(info->url, c.url) << c.linux_map << " " << c.arch;
    // The page is not an artifact, so no digest may come with it.
    if (info->url == page) {
      EXPECT_EQ(info->sha256, "");
    }
  }
}

TEST(ChooseArtifact, ManifestReading) {
  struct Case {
    std::string body;
    bool readable;
  };
  // Unknown members, other platforms and surrounding whitespace are tolerated. A repeated version
  // or url, a null tag, a missing version or url, a value of the wrong type or a second JSON value
  // after the first makes the whole manifest unreadable. This is stricter than the artifact keys,
  // where a repeat is accepted.
  const Case cases[] = {
      {R"({"version":"0.2.0"})", true},
      {R"( {"version":"0.2.0","platforms":{"windows":{"msi":{"url":"https://w"}}},"x":[null]} )" "\n", true},
      {R"({"version":"0.2.0","tag":null})", false},
      {R"({"version":"0.2.0","version":"0.2.0"})", false},
      {R"({"version":2})", false},
      {R"({"tag":"t"})", false},
      {R"({"version":"0.2.0","platforms":{"linux":{"a":{"sha256":"x"}}}})", false},
      {R"({"version":"0.2.0","platforms":{"linux":{"a":{"url":"u","url":"u"}}}})", false},
      {R"({"version":"0.2.0","platforms":{"linux":[]}})", false},
      {R"({"version":"0.2.0"} {})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_manifest(c.body).has_value(), c.readable) << c.body;
    // The readable bodies hold no Linux artifact and no tag, so the offer must point to the page
    // and leave the tag empty.
    if (c.readable) {
      auto info = choose_artifact(c.body, "0.1.0", "linux", "x86_64", PAGE);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->url, PAGE);
      EXPECT_EQ(info->tag, "");
    }
  }
  // The digest keeps the upper case it was published in, and the tag travels along with the offer.
  auto tagged = choose_artifact(manifest("0.2.0", R"({"appimage":{"url":"https://d/a","sha256":"AB"}})"), "0.1.0",
                                "linux", "x86_64", PAGE);
  EXPECT_EQ(*tagged, (UpdateInfo{"0.2.0", "t1", "https://d/a?src=updater", "AB"}));
}

TEST(Gate, FileNameFromUrl) {
  struct Case {
    std::string url;
    std::string name;
  };
  // Query and fragment are cut off before the last slash is looked for; otherwise a%20b?x=/y would
  // give y. Percent escapes stay undecoded. An empty name, a leading dot, a colon or a backslash
  // gives the fixed name update, so an address cannot choose a hidden file or another folder.
  const Case cases[] = {
      {"https://d/x/Tolvane-1.2.3.AppImage?src=updater", "Tolvane-1.2.3.AppImage"},
      {"https://d/x/Setup-1.2.3.EXE#frag", "Setup-1.2.3.EXE"},
      {"https://d/x/", "update"},
      {"https://d/x/.hidden", "update"},
      {"https://d/x/a:b", "update"},
      {"https://d/x/a\\b", "update"},
      {"https://d/x/a%20b?x=/y", "a%20b"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

TEST(Gate, HttpsOrLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a", true},     {"HTTPS://EXAMPLE.COM", true},   {"http://127.0.0.1:8080/a", true},
      {"http://127.1.2.3/a", true},        {"http://localhost:1/", true},   {"http://[::1]:9/x", true},
      {"http://example.com/a", false},     {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false}, {"http://example.com@127.0.0.1/", true},
      {"ftp://127.0.0.1/", false},         {" https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_or_loopback(c.url), c.allowed) << c.url;
}

// Gives each test a folder of its own with an executable script in the role of the installed
// program. The key is 64 hex digits, the length of a 32-byte public key; these tests verify no
// signature with it.
class InstallGate : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.path() / "tolvane";
    write_text(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
  }
  TempFolder dir;
  std::filesystem::path exe;
  const std::string key = std::string(64, 'a');
};

TEST_F(InstallGate, Rules) {
  const InstallTarget target{exe, key};
  struct Case {
    UpdateInfo offer;
    bool installable;
  };
  // The target is the same good one throughout, so a refusal comes from the offer alone. The file
  // name's ending is compared without regard to case and without the query, so
  // TOLVANE.APPIMAGE?src=updater passes. Plain http to loopback is refused here although
  // is_https_or_loopback allows it: installing asks for more than checking does.
  const Case cases[] = {
      {{"0.2.0", "", "https://d/Tolvane.AppImage?src=updater", "ab"}, true},
      {{"0.2.0", "", "HTTPS://D/TOLVANE.APPIMAGE?src=updater", "ab"}, true},
      {{"0.2.0", "", "http://127.0.0.1:9/Tolvane.AppImage", "ab"}, false},  // plain http, even to a loopback host
      {{"0.2.0", "", "https://d/Tolvane.AppImage", ""}, false},   // no digest
      {{"0.2.0", "", "http://d/Tolvane.AppImage", "ab"}, false},  // plain http elsewhere
      {{"0.2.0", "", " https://d/Tolvane.AppImage", "ab"}, false},
      {{"0.2.0", "", "https://d/Tolvane|x.AppImage", "ab"}, false},
      {{"0.2.0", "", "https://d/tolvane_0.2.0_amd64.deb", "ab"}, false},  // not a program this copy can become
      {{"0.2.0", "", "https://d/", "ab"}, false},
      {{"0.2.0", "", "https://site/en/apps/tolvane", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_install_in_place(c.offer, target), c.installable) << c.offer.url;
  // From here the offer stays good and the target changes instead.
  const UpdateInfo good{"0.2.0", "", "https://d/Tolvane.AppImage", "ab"};
  EXPECT_FALSE(can_install_in_place(good, InstallTarget{exe, ""}));  // a build without a key
  EXPECT_FALSE(can_install_in_place(good, InstallTarget{dir.path() / "missing", key}));
  EXPECT_FALSE(can_install_in_place(good, InstallTarget{dir.path(), key}));  // not a file
  // Asked as a user whose rights do not reach past its own files (not root):
  // the copy and its folder are that user's, so the folder rule alone decides.
  ::chown(dir.path().c_str(), fakes::NOBODY, fakes::NOBODY);
  ::chown(exe.c_str(), fakes::NOBODY, fakes::NOBODY);
  // The question is asked without root's rights, because root may write to a folder whatever its
  // mode, and the 0500 case below would then prove nothing.
  const auto verdict = [&] {
    return fakes::as_unprivileged([&]() -> std::string { return can_install_in_place(good, target) ? "yes" : "no"; });
  };
  EXPECT_EQ(verdict(), "yes");
  ::chmod(dir.path().c_str(), 0500);  // a folder the user cannot write to
  // The program file still belongs to the user; the missing write permission on its folder is
  // enough to refuse, since an install works beside the file.
  EXPECT_EQ(verdict(), "no");
  ::chmod(dir.path().c_str(), 0700);
}

// The mount table of a process started from `image` mounted at `appdir`.
std::string mount_line(const std::string& mount, const std::string& type, const std::string& source) {
  // Laid out like a line of /proc/self/mountinfo: the mount point is the fifth field, and the
  // filesystem type and source follow the lone dash. The mount argument must already be escaped,
  // because a plain space would split the field.
  return "40 29 0:52 / " + mount + " ro,nosuid,nodev,relatime shared:23 - " + type + " " + source +
         " ro,user_id=1000,group_id=1000\n";
}

TEST_F(InstallGate, OnlyTheImageThisProcessRunsFromIsThisCopy) {
  // A mount folder holding the running program, with a link standing in for
  // /proc/self/exe; a second image beside this copy's own.
  const auto appdir = dir.path() / ".mount_Tolvan X";
  std::filesystem::create_directories(appdir / "usr" / "bin");
  const auto inside = appdir / "usr" / "bin" / "tolvane";
  write_text(inside, "#!/bin/sh\n");
  const auto self_link = dir.path() / "self";
  std::filesystem::create_symlink(inside, self_link);
  const auto image = dir.path() / "Tolvane.AppImage";
  const auto other = dir.path() / "Other.AppImage";
  write_text(image, "image");
  write_text(other, "another program");
  const auto table = dir.path() / "mountinfo";
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  const std::string escaped_appdir = (dir.path() / ".mount_Tolvan\\040X").string();
  ::setenv("APPDIR", appdir.c_str(), 1);

  // The running program inside $APPDIR without the image mounted there is
  // not the file the user installed: there is no copy to replace.
  struct Case {
    std::string appimage;
    std::string mounts;
    std::optional<std::filesystem::path> copy;
  };
  const Case cases[] = {
      {image.string(), root + mount_line(escaped_appdir, "fuse.Tolvane.AppImage", image.string()), image},
      {image.string(), root + mount_line(escaped_appdir, "fuse", image.string()), image},
      // Another image's name with this one mounted.
      {other.string(), root + mount_line(escaped_appdir, "fuse.Tolvane.AppImage", image.string()), std::nullopt},
      {image.string(), root, std::nullopt},                                                    // nothing mounted there
      {image.string(), root + mount_line(escaped_appdir, "ext4", image.string()), std::nullopt},  // not a FUSE mount
      {image.string(),
       root + mount_line(escaped_appdir, "fuse.Tolvane.AppImage", image.string()) +
           mount_line(escaped_appdir, "tmpfs", "tmpfs"),
       std::nullopt},  // mounted over
      {image.string(), root + mount_line((dir.path() / "elsewhere").string(), "fuse", image.string()), std::nullopt},
      {"Tolvane.AppImage", root + mount_line(escaped_appdir, "fuse", "Tolvane.AppImage"), std::nullopt},  // relative
      {(dir.path() / "missing.AppImage").string(),
       root + mount_line(escaped_appdir, "fuse", (dir.path() / "missing.AppImage").string()), std::nullopt},
      {"", root, inside},  // an empty name is no image
  };
  for (const auto& c : cases) {
    write_text(table, c.mounts);
    ::setenv("APPIMAGE", c.appimage.c_str(), 1);
    auto copy = this_copy(self_link, table);
    EXPECT_EQ(copy.has_value(), c.copy.has_value()) << c.appimage << "\n" << c.mounts;
    if (copy && c.copy) {
      EXPECT_EQ(copy->executable, *c.copy) << c.appimage << "\n" << c.mounts;
      EXPECT_EQ(copy->public_key, build_public_key());
    }
  }
  write_text(table, root + mount_line(escaped_appdir, "fuse", image.string()));
  ::setenv("APPIMAGE", image.c_str(), 1);
  EXPECT_EQ(this_copy(dir.path() / "missing-link", table), std::nullopt);
  // The running program outside $APPDIR: the variables are another
  // program's, handed down; the executable is this copy.
  ::setenv("APPDIR", (dir.path() / "elsewhere").c_str(), 1);
  EXPECT_EQ(this_copy(self_link, table)->executable, inside);
  // Without $APPDIR (or with a relative one) an extracted copy and another
  // program's child cannot be told apart.
  ::setenv("APPDIR", "elsewhere", 1);
  EXPECT_EQ(this_copy(self_link, table), std::nullopt);
  ::unsetenv("APPDIR");
  EXPECT_EQ(this_copy(self_link, table), std::nullopt);
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(this_copy()->executable, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(read_text(other), "another program");
}

TEST_F(InstallGate, AnExtractedCopyOfTheImageIsNotUpdatedInPlace) {
  // Without FUSE, or with APPIMAGE_EXTRACT_AND_RUN=1, the image's runtime
  // runs the program from a copy it extracted into a temporary folder, which
  // it names in APPDIR; APPIMAGE names the image. Both files are the user's
  // and writable.
  const auto extracted = dir.path() / "appimage_extracted_0123456789abcdef";
  const auto inside = extracted / "usr" / "bin" / "tolvane";
  write_text(inside, "#!/bin/sh\n");
  ::chmod(inside.c_str(), 0755);
  const auto self_link = dir.path() / "self";
  std::filesystem::create_symlink(inside, self_link);
  const auto image = dir.path() / "Tolvane.AppImage";
  write_text(image, "image");
  ::chmod(image.c_str(), 0755);
  const auto table = dir.path() / "mountinfo";
  write_text(table, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
  const UpdateInfo offer{"0.2.0", "", "https://d/Tolvane.AppImage", "ab"};
  ASSERT_TRUE(can_install_in_place(offer, InstallTarget{inside, key}));  // the file itself would qualify
  ASSERT_TRUE(can_install_in_place(offer, InstallTarget{image, key}));

  ::setenv("APPIMAGE", image.c_str(), 1);
  ::setenv("APPDIR", extracted.c_str(), 1);
  ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
  const auto copy = this_copy(self_link, table);
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ::unsetenv("APPIMAGE_EXTRACT_AND_RUN");
  // No copy to replace: the gate says no and the banner offers the download.
  EXPECT_EQ(copy, std::nullopt);
  EXPECT_FALSE(copy && can_install_in_place(offer, *copy));
  EXPECT_EQ(read_text(image), "image");
}

}  // namespace
}  // namespace omnera::update_check
