// The SOL that live trades have moved today, kept across restarts in
// daily.json in the data folder: {"date":"2026-01-31","sol":1.5}.
//
// A missing file is a day with nothing traded. A file that is there but
// cannot be read (no access, not JSON, a key missing) is not taken as zero,
// since that would hand the day's limit out again: live trading is refused
// with `unreadable`'s message until the file reads again or is removed; dry
// runs never look at it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/error.hpp"

namespace tolvane_core::trade {

// Today's local date, "%Y-%m-%d".
std::string today_local();

struct DailyUsage {
  std::string date;  // the local date `sol` belongs to; empty when nothing was counted
  double sol = 0;

  // From daily_usage_path(); never fails (see unreadable()).
  static DailyUsage load();
  static DailyUsage load(const std::filesystem::path& path);

  // `sol` when `date` is today, else 0.
  double today_sol() const;
  double today_sol(std::string_view today) const;

  // Counts a live trade of `size_sol` (starting again at 0 on a new day) and
  // stores the record atomically. The record in memory counts the size even
  // when storing fails. Refused, without counting, while the file is
  // unreadable: its old total would be lost.
  platform::rt::Result<void> add(double size_sol);
  platform::rt::Result<void> add(double size_sol, std::string_view today);

  // Nothing when live trades may go on; else why not, for the user (the file
  // is there but could not be read). Each call while the file is unreadable
  // reads it again, so a repaired or removed file clears the refusal.
  std::optional<std::string> live_refusal();

  // The last load's problem, without reading again.
  const std::optional<std::string>& unreadable() const { return unreadable_; }

  const std::filesystem::path& path() const { return path_; }

  bool operator==(const DailyUsage&) const = default;

 private:
  std::filesystem::path path_;              // empty when there is no data folder
  std::optional<std::string> path_error_;   // why there is no path
  std::optional<std::string> unreadable_;
};

}  // namespace tolvane_core::trade
