// A run's edit batches kept in a file, to replay them into a window later
// without the application: one line per batch, "<ms since the host opened>
// <the batch's JSON>". The JSON of a batch never holds a raw line break.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window {

struct RecordedBatch {
  std::uint64_t at_ms = 0;
  std::string json;

  bool operator==(const RecordedBatch&) const = default;
};

std::string record_line(const RecordedBatch& batch);
// Absent for a line that is not "<digits> <text>".
std::optional<RecordedBatch> parse_record_line(std::string_view line);

// Appends each batch to the file, flushed, timed from its own creation.
class EditRecorder {
 public:
  // Absent when the file cannot be opened for appending.
  static std::unique_ptr<EditRecorder> open(const std::filesystem::path& file);
  ~EditRecorder();
  EditRecorder(const EditRecorder&) = delete;
  EditRecorder& operator=(const EditRecorder&) = delete;

  void append(std::string_view json);

 private:
  explicit EditRecorder(std::FILE* file);
  std::FILE* file_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

}  // namespace platform::window
