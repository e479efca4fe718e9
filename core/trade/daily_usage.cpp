#include "core/trade/daily_usage.hpp"

namespace tolvane_core::trade {

std::string today_local() { return {}; }
DailyUsage DailyUsage::load() { return {}; }
DailyUsage DailyUsage::load(const std::filesystem::path&) { return {}; }
double DailyUsage::today_sol() const { return 0; }
double DailyUsage::today_sol(std::string_view) const { return 0; }
platform::rt::Result<void> DailyUsage::add(double) { return platform::rt::fail("not built yet"); }
platform::rt::Result<void> DailyUsage::add(double, std::string_view) { return platform::rt::fail("not built yet"); }
std::optional<std::string> DailyUsage::live_refusal() { return "not built yet"; }

}  // namespace tolvane_core::trade
