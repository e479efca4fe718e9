/*
 * Turns an edit batch into one line of text and back, and appends such lines to a file. The
 * recorder writes through the same formatter that the parser reverses, so a line reads back as the
 * same time and JSON.
 */
#include "platform/window/edit_record.hpp"

#include <charconv>

namespace platform::window {

std::string record_line(const RecordedBatch& batch) {
  std::string out = std::to_string(batch.at_ms);
  out += ' ';
  out += batch.json;
  out += '\n';
  return out;
}

std::optional<RecordedBatch> parse_record_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
  RecordedBatch batch;
  const char* end = line.data() + space;
  // The whole prefix must be a number that fits: "12a {}" stops at the a and is refused, and so is
  // a value past 64 bits.
  const auto [stop, error] = std::from_chars(line.data(), end, batch.at_ms);
  if (error != std::errc() || stop != end) return std::nullopt;
  batch.json = std::string(line.substr(space + 1));
  return batch;
}

std::unique_ptr<EditRecorder> EditRecorder::open(const std::filesystem::path& file) {
  // Append mode keeps the lines of earlier runs, so times can start again near zero partway
  // through a file.
  std::FILE* f = std::fopen(file.c_str(), "ae");
  if (!f) return nullptr;
  return std::unique_ptr<EditRecorder>(new EditRecorder(f));
}

EditRecorder::EditRecorder(std::FILE* file) : file_(file) {}

EditRecorder::~EditRecorder() { std::fclose(file_); }

void EditRecorder::append(std::string_view json) {
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_);
  const std::string line = record_line({static_cast<std::uint64_t>(at.count()), std::string(json)});
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace platform::window
