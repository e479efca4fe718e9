/*
 * Stores the first record given, then publishes its address with release order, so a reader that
 * acquires a non-null pointer sees the record complete.
 */
#include "omnera/app.hpp"

#include <atomic>
#include <mutex>

namespace omnera {

namespace {

std::once_flag stored_once;
AppInfo stored{};
std::atomic<const AppInfo*> published{nullptr};

}  // namespace

void init(AppInfo info) {
  std::call_once(stored_once, [&] {
    stored = info;
    published.store(&stored, std::memory_order_release);
  });
}

const AppInfo* app_info() { return published.load(std::memory_order_acquire); }

}  // namespace omnera
