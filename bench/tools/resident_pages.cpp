// Resident memory of a set of processes with every physical page counted
// once: the pages that several of them map (the libraries they share, memory
// shared between them) are not added up as the sum of their resident sizes
// does. Reads /proc/PID/maps and /proc/PID/pagemap; page frame numbers are
// only shown to a user with CAP_SYS_ADMIN (root), so it fails without.
//
//   resident_pages PID...    prints "<kB counted once> <kB summed>"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint64_t PRESENT = 1ULL << 63;
constexpr std::uint64_t FRAME_MASK = (1ULL << 55) - 1;

// Adds the frames of one process's present pages; a process that cannot be
// read (it ended between the listing and now) adds nothing.
void frames_of(const std::string& pid, std::unordered_set<std::uint64_t>& frames, std::uint64_t& pages,
               bool& any_frame) {
  std::ifstream maps("/proc/" + pid + "/maps");
  std::FILE* pagemap = std::fopen(("/proc/" + pid + "/pagemap").c_str(), "rb");
  if (!maps || !pagemap) {
    if (pagemap) std::fclose(pagemap);
    return;
  }
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries;
  for (std::string line; std::getline(maps, line);) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &low, &high) != 2 || high <= low) continue;
    if (line.find("[vsyscall]") != std::string::npos) continue;
    entries.resize((high - low) / page_size);
    if (std::fseek(pagemap, static_cast<long>(low / page_size * sizeof(std::uint64_t)), SEEK_SET) != 0) continue;
    const std::size_t read = std::fread(entries.data(), sizeof(std::uint64_t), entries.size(), pagemap);
    for (std::size_t i = 0; i < read; ++i) {
      if (!(entries[i] & PRESENT)) continue;
      ++pages;
      const std::uint64_t frame = entries[i] & FRAME_MASK;
      if (frame != 0) any_frame = true;
      frames.insert(frame);
    }
  }
  std::fclose(pagemap);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: resident_pages PID...\n");
    return 2;
  }
  std::unordered_set<std::uint64_t> frames;
  std::uint64_t pages = 0;
  bool any_frame = false;
  for (int i = 1; i < argc; ++i) frames_of(argv[i], frames, pages, any_frame);
  if (pages > 0 && !any_frame) {
    std::fprintf(stderr, "resident_pages: page frames are hidden (run as root)\n");
    return 1;
  }
  const auto kb = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  std::printf("%lu %lu\n", static_cast<unsigned long>(frames.size() * kb), static_cast<unsigned long>(pages * kb));
  return 0;
}
