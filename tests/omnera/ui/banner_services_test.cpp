// The banners with the library's own services, against files in a folder of
// the test's own: the consent question and its answer reach telemetry.json,
// and the record an earlier install left is read (and removed) at once, as
// is the folder of an install cut short.
#include "omnera/ui/banner_services.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "omnera/telemetry/state.hpp"
#include "omnera/ui/banners.hpp"
#include "platform/ui/headless.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::ui::banners {
namespace {

namespace ui = platform::ui;
using namespace omnera::testing;
using namespace std::chrono_literals;

TEST(BannerServices, ConsentAndTheLeftRecordReachTheFiles) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  for (const auto& name : telemetry::opt_out_vars(&fake_app)) ::unsetenv(name.c_str());
  init(fake_app);
  const auto record = data.path() / "hallicor" / "updates" / "tolvane.txt";
  write_text(record, "9.9.9\nthe new version stopped with code 3\n");
  const auto folder = data.path() / "hallicor" / "telemetry" / "pellinor";
  // What an install cut short left beside this copy.
  ::unsetenv("APPIMAGE");
  const auto copy = std::filesystem::read_symlink("/proc/self/exe");
  const auto stale = copy.parent_path() / ("." + copy.filename().string() + "-update-Ab12Cd");
  write_text(stale / "Tolvane.AppImage", "partial");

  ui::HeadlessHost host;
  host.mount(ui::component(Banners, BannersProps{.with_telemetry = true}));
  ASSERT_TRUE(host.run_until([&] { return host.find(".omnera-consent") != 0u; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::filesystem::remove_all(stale);
  EXPECT_EQ(telemetry::load_state(folder), (telemetry::State{std::nullopt, true, "", "", {}}));

  host.click(host.find_all(".omnera-consent button").at(1));  // "Turn off"
  host.poll();
  EXPECT_EQ(host.find(".omnera-consent"), 0u);
  EXPECT_EQ(telemetry::consent_answer(folder), false);
  host.unmount();
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace omnera::ui::banners
