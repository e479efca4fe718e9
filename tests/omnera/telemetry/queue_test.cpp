/*
 * Checks the event queue from making a line to removing it after sending. The format tests cover
 * one line as text; the others work on a queue file in a temporary folder, next to the state file
 * that holds the install id. Events enter through track, which creates the install id on the first
 * one and stops adding when the file is full. They leave in two steps: read_batch picks lines from
 * the front and cleans the file, and remove_sent later drops the number that was delivered.
 */
#include "omnera/telemetry/queue.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "omnera/telemetry/state.hpp"
#include "tests/omnera/fake_transport.hpp"
#include "tests/omnera/temp_folder.hpp"

namespace omnera::telemetry {
namespace {

using namespace omnera::testing;

const AppInfo& tolvane = fake_app;
constexpr std::uint64_t NOW = 1'800'000'000;

// Launch id and version are fixed, so lines made here differ only in time and name.
Line line_at(std::uint64_t t, std::string name = "app_started") {
  return Line{std::move(name), t, "0123456789abcdef0123456789abcdef", "0.1.48", {}};
}

// A line recorded at 0 whose encoding is exactly `bytes` long (29 at least),
// made by padding the launch id.
Line line_of_size(std::size_t bytes) {
  Line line{"", 0, "", "", {}};
  // The empty line encodes to 29 bytes, so a request for 30 pads with a single x. The subtraction
  // is unsigned and would wrap for a smaller size.
  const std::size_t base = encode_line(line).size();
  line.l.assign(bytes - base, 'x');
  return line;
}

class Queue : public ::testing::Test {
 protected:
  std::filesystem::path queue() const { return dir.path() / "events.jsonl"; }
  // With an id already saved, track adds just the event it is given, without app_installed before
  // it.
  void with_install_id() { save_state(dir.path(), State{true, true, "id", "2027-01-15", {}}); }
  TempFolder dir;
};

TEST(LineFormat, EncodeAndDecode) {
  // Encoding has a fixed key order, and p is left out when it is empty.
  Line offered{"update_offered", 42, "launch", "0.1.48", {{"to", "0.1.49"}}};
  EXPECT_EQ(encode_line(offered), R"({"n":"update_offered","t":42,"l":"launch","av":"0.1.48","p":{"to":"0.1.49"}})");
  EXPECT_EQ(encode_line(line_at(7)),
            R"({"n":"app_started","t":7,"l":"0123456789abcdef0123456789abcdef","av":"0.1.48"})");
  struct Case {
    std::string text;
    std::optional<Line> line;
  };
  // Reading is looser than writing about form: any key order, unknown keys and a plain array in
  // the order n, t, l, av, p are accepted, with p optional. A missing or repeated key, a negative
  // or fractional time, a p value that is not text, or anything after the line gives no line.
  const Case cases[] = {
      {encode_line(offered), offered},
      {R"({"av":"0.1.48","p":{"to":"0.1.49"},"l":"launch","t":42,"n":"update_offered","x":null})", offered},
      {R"(["update_offered",42,"launch","0.1.48",{"to":"0.1.49"}])", offered},
      {R"(["app_started",7,"0123456789abcdef0123456789abcdef","0.1.48"])", line_at(7)},
      {R"({"n":"a","t":1,"l":"l"})", std::nullopt},
      {R"({"n":"a","n":"a","t":1,"l":"l","av":"v"})", std::nullopt},
      {R"({"n":"a","t":-1,"l":"l","av":"v"})", std::nullopt},
      {R"({"n":"a","t":1.5,"l":"l","av":"v"})", std::nullopt},
      {R"({"n":"a","t":1,"l":"l","av":"v","p":{"to":1}})", std::nullopt},
      {R"({"n":"a","t":1,"l":"l","av":"v"} {})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_line(c.text), c.line) << c.text;
}

TEST(LineFormat, MakeLine) {
  // The plus sign is not allowed in a version, so the property is recorded as "unknown" instead of
  // the given text.
  Line a = make_line(UpdateClicked{"1.2.3+build"}, 5, &tolvane);
  EXPECT_EQ(a.n, "update_clicked");
  EXPECT_EQ(a.p, (std::map<std::string, std::string>{{"to", "unknown"}}));
  EXPECT_EQ(a.av, "0.1.48");
  Line b = make_line(AppStarted{}, 6, nullptr);
  EXPECT_EQ(b.av, "unknown");
  EXPECT_TRUE(b.p.empty());
  EXPECT_EQ(a.l, b.l);  // one launch id per process
  EXPECT_EQ(a.l.size(), 32u);
}

TEST(LineFormat, SanitizeVersion) {
  EXPECT_EQ(sanitize_version("1.2.3-beta"), "1.2.3-beta");
  EXPECT_EQ(sanitize_version("1.2.3+build"), "unknown");
  EXPECT_EQ(sanitize_version(""), "unknown");
  // Twenty characters is the longest version kept; one more gives "unknown" rather than a
  // shortened text.
  EXPECT_EQ(sanitize_version(std::string(20, '1')), std::string(20, '1'));
  EXPECT_EQ(sanitize_version(std::string(21, '1')), "unknown");
}

TEST(LineFormat, UtcTexts) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  // The 29th of February 2000 exists only by the 400-year exception to the century rule, which
  // makes it a good leap year check.
  EXPECT_EQ(utc_date(951'782'400), "2000-02-29");
  EXPECT_EQ(utc_timestamp(1'798'761'599), "2026-12-31T23:59:59Z");
}

// Without an install id, track makes one, saves it with the date, and writes app_installed ahead
// of the event itself, both with the same time.
TEST_F(Queue, FirstEventMakesTheInstallId) {
  save_state(dir.path(), State{std::nullopt, true, "", "", {}});
  track(dir.path(), &tolvane, UpdateOffered{"0.1.49"}, NOW, true);
  const State state = load_state(dir.path());
  EXPECT_EQ(state.install_id.size(), 32u);
  EXPECT_EQ(state.first_seen, utc_date(NOW));
  const std::string text = read_text(queue());
  // The launch id is random but stays the same within the process, so it can be read here to build
  // the expected text.
  const std::string l = launch_id().value();
  EXPECT_EQ(text, R"({"n":"app_installed","t":1800000000,"l":")" + l + R"(","av":"0.1.48"})" "\n"
                  R"({"n":"update_offered","t":1800000000,"l":")" + l + R"(","av":"0.1.48","p":{"to":"0.1.49"}})" "\n");
  track(dir.path(), &tolvane, AppStarted{}, NOW + 1, true);
  EXPECT_EQ(load_state(dir.path()).install_id, state.install_id);
  const std::string after = read_text(queue());
  // The earlier text must still be the start of the file: track appends and does not rewrite.
  ASSERT_EQ(after.substr(0, text.size()), text);
  // Cuts off the earlier text and the final line feed to leave just the new line.
  EXPECT_EQ(decode_line(std::string_view(after).substr(text.size(), after.size() - text.size() - 1))->n,
            "app_started");
}

// No random install id, no telemetry: nothing is recorded, and the process
// goes on; a later event with a working generator is the first again.
TEST_F(Queue, AFailedRandomGeneratorRecordsNothing) {
  const State informed{std::nullopt, true, "", "", {}};
  save_state(dir.path(), informed);
  track(dir.path(), &tolvane, AppStarted{}, NOW, true, [](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(std::filesystem::exists(queue()));
  // The state is unchanged too, with no half-made id or first_seen date.
  EXPECT_EQ(load_state(dir.path()), informed);
  track(dir.path(), &tolvane, AppStarted{}, NOW, true);
  EXPECT_EQ(load_state(dir.path()).install_id.size(), 32u);
  EXPECT_EQ(decode_line(read_text(queue()).substr(0, read_text(queue()).find('\n')))->n, "app_installed");
}

// The caller's flag stops track before it touches the disk, so no install id is made either.
TEST_F(Queue, NotEnabledRecordsNothing) {
  track(dir.path(), &tolvane, AppStarted{}, NOW, false);
  EXPECT_FALSE(std::filesystem::exists(queue()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "telemetry.json"));
}

// The size is compared before the line is added. One byte below the limit the event still goes in,
// so the file may end up above the limit; at the limit nothing is added.
TEST_F(Queue, SizeLimit) {
  with_install_id();
  write_text(queue(), std::string(QUEUE_FULL_BYTES - 1, '\n'));
  track(dir.path(), &tolvane, AppStarted{}, NOW, true);
  const auto grown = std::filesystem::file_size(queue());
  EXPECT_GT(grown, QUEUE_FULL_BYTES - 1);
  write_text(queue(), std::string(QUEUE_FULL_BYTES, '\n'));
  track(dir.path(), &tolvane, AppStarted{}, NOW, true);
  EXPECT_EQ(std::filesystem::file_size(queue()), QUEUE_FULL_BYTES);
}

TEST_F(Queue, FullQueueStillSavesANewInstallId) {
  write_text(queue(), std::string(QUEUE_FULL_BYTES, '\n'));
  track(dir.path(), &tolvane, AppStarted{}, NOW, true);
  EXPECT_EQ(load_state(dir.path()).install_id.size(), 32u);
  // The size has not changed, so neither the event nor its app_installed line was recorded.
  EXPECT_EQ(std::filesystem::file_size(queue()), QUEUE_FULL_BYTES);
}

TEST_F(Queue, Batches) {
  with_install_id();
  struct Case {
    std::vector<Line> lines;
    std::size_t taken;
  };
  std::vector<Case> cases;
  // Each line costs its own bytes plus a line feed; a 130th would make 4,030, which is too much.
  cases.push_back({std::vector<Line>(200, line_of_size(30)), 129});  // 129 * 31 = 3,999
  // A line too big for any batch goes alone, as it would otherwise stay at the front and hold back
  // those behind it.
  cases.push_back({{line_of_size(5000), line_of_size(30)}, 1});      // the first line always goes
  cases.push_back({std::vector<Line>(1000, line_of_size(87)), 45});  // 45 * 88 = 3,960
  for (const auto& c : cases) {
    rewrite_queue(dir.path(), c.lines);
    // The lines were recorded at 0 and are read at 0, so none has expired.
    auto batch = read_batch(dir.path(), 0);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->lines.size(), c.taken) << encode_line(c.lines[0]).size();
    EXPECT_EQ(batch->install_id, "id");
  }
}

TEST_F(Queue, ExpiryAndUnreadableLinesLeaveTheFile) {
  with_install_id();
  // A line of exactly the lifetime is kept; one second older is dropped.
  const Line kept = line_at(NOW - LINE_LIFETIME_SECS);
  const Line expired = line_at(NOW - LINE_LIFETIME_SECS - 1);
  // Mixes an expired line, one ended by CR LF, unreadable text, a blank line and a last line
  // without a line feed.
  write_text(queue(), encode_line(expired) + "\n" + encode_line(kept) + "\r\nnot json\n\n" + encode_line(kept));
  auto batch = read_batch(dir.path(), NOW);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lines, (std::vector<Line>{kept, kept}));
  // The cleaned file still holds the lines of the batch, each ended by one line feed. They stay
  // until remove_sent is called, so a failed request loses nothing.
  EXPECT_EQ(read_text(queue()), encode_line(kept) + "\n" + encode_line(kept) + "\n");
}

TEST_F(Queue, NothingToSend) {
  with_install_id();
  write_text(queue(), "\n  \n\n");
  EXPECT_EQ(read_batch(dir.path(), NOW), std::nullopt);
  EXPECT_EQ(read_text(queue()), "\n  \n\n");  // only blank lines: not rewritten
  std::filesystem::remove(queue());
  EXPECT_EQ(read_batch(dir.path(), NOW), std::nullopt);
  // Lines but no install id: nothing is sent.
  save_state(dir.path(), State{true, true, "", "", {}});
  rewrite_queue(dir.path(), {line_at(NOW)});
  EXPECT_EQ(read_batch(dir.path(), NOW), std::nullopt);
  // The lines are held back, not thrown away, when the id is missing.
  EXPECT_TRUE(std::filesystem::exists(queue()));
}

TEST_F(Queue, RemoveSent) {
  const std::vector<Line> lines{line_at(NOW, "a"), line_at(NOW, "b"), line_at(NOW, "c")};
  rewrite_queue(dir.path(), lines);
  // Counts from the front, so a and b go and c stays. This relies on the batch being the head of
  // the file, which read_batch ensures by taking expired and unreadable lines out first.
  remove_sent(dir.path(), 2);
  EXPECT_EQ(read_text(queue()), encode_line(lines[2]) + "\n");
  // Asking for more than is left clears the queue and deletes the file.
  remove_sent(dir.path(), 5);
  EXPECT_FALSE(std::filesystem::exists(queue()));
  remove_sent(dir.path(), 1);  // no file: nothing happens
}

}  // namespace
}  // namespace omnera::telemetry
