// The file of recorded edit batches: its lines written and read back, lines
// that are not a batch refused, and a recorder appending batches in order.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/edits.hpp"
#include "platform/window/edit_record.hpp"

namespace win = platform::window;
namespace ui = platform::ui;

TEST(EditRecordTest, LinesReadBackAsWrittenAndOthersAreRefused) {
  const std::string batch = ui::encode_batch({ui::Edit{.op = ui::Op::CreateText, .node = 3, .value = "a\nb \"c\""}});
  ASSERT_EQ(batch.find('\n'), std::string::npos) << "a batch stays on one line";
  const win::RecordedBatch written{1234, batch};
  const std::string line = win::record_line(written);
  // The newline belongs to the written line. The parser takes a line with it, as here, and without
  // it, as std::getline delivers it.
  EXPECT_EQ(line, "1234 " + batch + "\n");
  EXPECT_EQ(win::parse_record_line(line), written);
  EXPECT_EQ(win::parse_record_line("0 []"), (win::RecordedBatch{0, "[]"}));

  // In order: nothing, no time, an empty time, no separator, no JSON after the separator, a
  // negative time, a stray character in the number, and a number too large for 64 bits.
  for (const char* bad : {"", "[]", " []", "12", "12 ", "-3 []", "1x []", "99999999999999999999999 []"})
    EXPECT_EQ(win::parse_record_line(bad), std::nullopt) << '"' << bad << '"';
}

TEST(EditRecordTest, TheRecorderAppendsEachBatchTimedFromItsOpening) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "edit_record_test.lines";
  std::filesystem::remove(file);
  {
    // The inner scope destroys the recorder before the file is opened for reading below.
    auto recorder = win::EditRecorder::open(file);
    ASSERT_NE(recorder, nullptr);
    recorder->append("[[2,1,\"x\"]]");
    recorder->append("[[5,1,\"y\"]]");
  }
  EXPECT_EQ(win::EditRecorder::open(file.parent_path() / "missing" / "x"), nullptr);

  std::ifstream in(file);
  std::vector<win::RecordedBatch> read;
  for (std::string line; std::getline(in, line);) {
    auto batch = win::parse_record_line(line);
    ASSERT_TRUE(batch) << line;
    read.push_back(*batch);
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].json, "[[2,1,\"x\"]]");
  EXPECT_EQ(read[1].json, "[[5,1,\"y\"]]");
  // Not strictly less: two appends can fall into the same millisecond.
  EXPECT_LE(read[0].at_ms, read[1].at_ms);
  std::filesystem::remove(file);
}
