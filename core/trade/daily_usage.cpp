/*
 * Keeps one day's traded total in memory and in a small JSON file. load turns the file into a
 * DailyUsage or remembers why it could not; add first asks live_refusal, then counts in memory,
 * then writes the whole record. The methods that depend on the day have a form that takes the
 * date, so the clock is read only in today_local.
 */
#include "core/trade/daily_usage.hpp"

#include <ctime>
#include <system_error>

#include "core/trade/config.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"

namespace tolvane_core::trade {

using platform::rt::fail;
using platform::rt::Result;

namespace {

struct Stored {
  std::string date;
  double sol = 0;
};

Result<Stored> parse(std::string_view text) {
  platform::json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return fail(root.error());
  Stored stored;
  if (auto read = root->read_object(platform::json::required("date", stored.date), platform::json::required("sol", stored.sol));
      !read) {
    return fail(read.error());
  }
  // A negative total would hand out more than the day's limit.
  if (stored.sol < 0) return fail("\"sol\" is negative");
  return stored;
}

// The file's record, nothing when there is no file, or why it cannot be read.
Result<std::optional<Stored>> read_stored(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // Asked before the error code, because a missing file can set that too and must count as no
  // record, not as unreadable.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<Stored>();
  if (error) return fail(error.message());
  auto text = platform::fs::read_file(path);
  if (!text) return fail(text.error());
  auto stored = parse(*text);
  if (!stored) return fail(stored.error());
  return std::optional<Stored>(std::move(*stored));
}

}  // namespace

std::string today_local() {
  std::time_t now = std::time(nullptr);
  // localtime_r need not pick up the time zone setting by itself, so tzset runs first.
  std::tm local{};
  ::tzset();
  ::localtime_r(&now, &local);
  char text[32];
  std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, size);
}

DailyUsage DailyUsage::load() {
  auto path = config::daily_usage_path();
  if (path) return load(*path);
  DailyUsage usage;
  usage.path_error_ = path.error().full();
  return usage;
}

DailyUsage DailyUsage::load(const std::filesystem::path& path) {
  DailyUsage usage;
  usage.path_ = path;
  auto stored = read_stored(path);
  if (!stored) {
    // date stays empty and sol stays 0 here, so today_sol gives 0; the stored message, not the
    // total, is what signals the refusal.
    usage.unreadable_ = fmt::format(
        "the daily usage file {} cannot be read ({}); live trades are refused until it is repaired or removed",
        path.string(), stored.error().full());
  } else if (*stored) {
    usage.date = std::move((*stored)->date);
    usage.sol = (*stored)->sol;
  }
  return usage;
}

double DailyUsage::today_sol() const { return today_sol(today_local()); }

double DailyUsage::today_sol(std::string_view today) const { return date == today ? sol : 0; }

std::optional<std::string> DailyUsage::live_refusal() {
  // Replaces the whole object, date and sol included, with a fresh load. Without an earlier
  // problem the file is not read again.
  if (unreadable_) *this = load(path_);
  return unreadable_;
}

Result<void> DailyUsage::add(double size_sol) { return add(size_sol, today_local()); }

Result<void> DailyUsage::add(double size_sol, std::string_view today) {
  if (auto refusal = live_refusal()) return fail(*refusal);

  // Must be worked out before date is overwritten. With 1.5 stored for today, adding 0.5 gives
  // 2.0; with 1.5 stored for another day it gives 0.5.
  const double base = date == today ? sol : 0;
  date = std::string(today);
  sol = base + size_sol;

  if (path_error_) return fail(*path_error_);
  if (path_.has_parent_path()) {
    if (auto made = platform::fs::create_dirs(path_.parent_path()); !made) return fail(made.error());
  }
  platform::json::Ordered record;
  record["date"] = date;
  record["sol"] = sol;
  return platform::fs::write_file_atomic(path_, platform::json::compact(record));
}

}  // namespace tolvane_core::trade
