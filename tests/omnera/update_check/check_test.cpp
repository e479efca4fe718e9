/*
 * Runs the update check against a fake transport, with no network involved. Tests put canned
 * responses into answers, keyed by the full address, and read sent to learn what was asked. The
 * settings come from environment variables, which are shared by the whole process, so SetUp clears
 * or sets them before a test changes any.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "omnera/folders.hpp"
#include "omnera/update_check.hpp"
#include "tests/omnera/fake_transport.hpp"

namespace omnera::update_check {
namespace {

using namespace omnera::testing;
using namespace std::chrono_literals;

const std::string NEWER =
    R"({"version":"0.1.49","platforms":{"linux":{"appimage":{"url":"https://d/T.AppImage","sha256":"ab"}}}})";

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transport();
    ::unsetenv("DISABLE_UPDATE_CHECK");
    ::unsetenv("HALLICOR_UPDATE_URL");
    ::setenv("HALLICOR_SITE_URL", "https://site/", 1);
  }
  void TearDown() override { ::unsetenv("HALLICOR_SITE_URL"); }
  std::optional<UpdateInfo> check() {
    return run(check_for_update(&fake_app, manifest_url(fake_app), page_url(fake_app), 5s));
  }
};

TEST_F(Check, AsksTheManifestForLinuxAndThisArchitecture) {
  answers["https://site/downloads/tolvane/latest/latest.json"] = HttpResponse{500, NEWER};
  auto info = check();
  ASSERT_TRUE(info);
  // The exact offer is compared on these two architectures only; on others the test asks just that
  // there is an offer.
  if (build_arch() == "x86_64" || build_arch() == "aarch64") {
    EXPECT_EQ(*info, (UpdateInfo{"0.1.49", "", "https://d/T.AppImage?src=updater", "ab"}));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_agent, "tolvane/0.1.48 (updater)");
  EXPECT_EQ(sent[0].timeout, 5s);
  answers.clear();
  // A manifest with a version but no platforms has nothing to download, so the offer's address
  // falls back to the page.
  answers["https://site/downloads/tolvane/latest/latest.json"] = HttpResponse{200, R"({"version":"0.1.49"})"};
  EXPECT_EQ(check()->url, "https://site/en/apps/tolvane");
}

TEST_F(Check, ManifestAddressSetting) {
  answers["http://127.0.0.1:9/latest.json"] = HttpResponse{200, NEWER};
  answers["http://example.com/latest.json"] = HttpResponse{200, NEWER};
  ::setenv("HALLICOR_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
  EXPECT_TRUE(check());
  // Plain http to another computer, or an empty address: nothing is asked.
  for (const char* refused : {"http://example.com/latest.json", ""}) {
    // Requests pile up in sent across calls. Without clearing, the accepted loopback request would
    // still be listed and the emptiness check below would fail.
    sent.clear();
    ::setenv("HALLICOR_UPDATE_URL", refused, 1);
    EXPECT_EQ(check(), std::nullopt) << refused;
    EXPECT_TRUE(sent.empty()) << refused;
  }
}

TEST_F(Check, SwitchedOffOrNoNews) {
  // The answer holds a newer version, so getting nothing while the switch is set can only come
  // from the switch.
  answers["https://site/downloads/tolvane/latest/latest.json"] = HttpResponse{200, NEWER};
  ::setenv("DISABLE_UPDATE_CHECK", "", 1);
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(sent.empty());
  ::unsetenv("DISABLE_UPDATE_CHECK");
  // Equal to the running version, 0.1.48, and therefore no news.
  answers["https://site/downloads/tolvane/latest/latest.json"] = HttpResponse{200, R"({"version":"0.1.48"})"};
  EXPECT_EQ(check(), std::nullopt);
  answers.clear();
  EXPECT_EQ(check(), std::nullopt);  // no response
}

}  // namespace
}  // namespace omnera::update_check
