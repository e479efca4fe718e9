/*
 * Turns events into JSON lines, appends them to a file in the telemetry folder and hands them back
 * in batches from its head. Recording runs from track through make_line and encode_line to
 * append_lines; reading runs from read_queue through split_queue and decode_line, and
 * rewrite_queue writes back what stays. track, read_batch and remove_sent take telemetry_lock
 * themselves, while the helpers that touch the file rely on their caller for it. remove_sent works
 * by count alone, so it fits a batch only while that batch's lines still head the file.
 */
#include "omnera/telemetry/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "omnera/telemetry/state.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace omnera::telemetry {

namespace json = platform::json;
namespace fsys = std::filesystem;

namespace {

// A failed read can leave `out` cleared or partly filled, so both decoders discard the whole line
// then. One value that is not a string is enough to fail.
platform::rt::Result<void> read_properties(json::Value value, std::map<std::string, std::string>& out) {
  auto object = value.object();
  if (!object) return std::unexpected(std::move(object.error()));
  out.clear();
  for (json::Member member : *object) {
    auto text = member.value.string();
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(std::string(member.key), std::string(*text));
  }
  return {};
}

// Assigns elements by position: ["app_started",5,"ab","1.0"] gives n, t, l and av, with p left
// empty. A sixth element rejects the line.
std::optional<Line> decode_positional(json::Array array) {
  Line line;
  std::size_t index = 0;
  for (json::Value element : array) {
    bool ok = true;
    switch (index) {
      case 0: ok = json::read_value(element, line.n).has_value(); break;
      case 1: ok = json::read_value(element, line.t).has_value(); break;
      case 2: ok = json::read_value(element, line.l).has_value(); break;
      case 3: ok = json::read_value(element, line.av).has_value(); break;
      case 4: ok = read_properties(element, line.p).has_value(); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
    ++index;
  }
  // Only the properties may be missing.
  if (index < 4) return std::nullopt;
  return line;
}

// The readable lines of the file's text, and how many lines were not blank.
struct QueueText {
  std::vector<Line> lines;
  std::size_t non_blank = 0;
};

QueueText split_queue(std::string_view text) {
  QueueText out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    // The last row may lack a line feed; the empty view then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A carriage return is dropped only as part of a CR LF ending, so one that closes an
    // unterminated last row stays in the row.
    if (!row.empty() && row.back() == '\r' && end != std::string_view::npos) row.remove_suffix(1);
    if (platform::text::trim_unicode(row).empty()) continue;
    // Counted before decoding, so that read_batch can tell from the totals that some rows were
    // unreadable.
    ++out.non_blank;
    if (auto line = decode_line(row)) out.lines.push_back(std::move(*line));
  }
  return out;
}

std::optional<std::string> read_queue(const fsys::path& folder) {
  auto bytes = platform::fs::read_file(folder / QUEUE_FILE);
  // One invalid byte sequence makes the whole file unreadable here; read_batch and remove_sent
  // then return without changing it.
  if (!bytes || !platform::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string_view> event_version(const Event& event) {
  if (auto* offered = std::get_if<UpdateOffered>(&event)) return offered->version;
  if (auto* clicked = std::get_if<UpdateClicked>(&event)) return clicked->version;
  return std::nullopt;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts in years that begin on 1 March, which puts the leap day last, and in eras of 400 years or
// 146097 days. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that
// year, so month index 10 and day 1, which is 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so a negative day is shifted first to round down to its era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

// The cases follow the order of the alternatives in Event; reordering that variant without this
// switch would record events under wrong names.
std::string_view event_name(const Event& event) {
  switch (event.index()) {
    case 0: return "app_started";
    case 1: return "app_installed";
    case 2: return "update_offered";
    default: return "update_clicked";
  }
}

// One character outside the set replaces the whole text: "1.2+b" becomes "unknown", not "1.2b".
std::string sanitize_version(std::string_view version) {
  if (version.empty() || version.size() > 20) return "unknown";
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return "unknown";
  }
  return std::string(version);
}

const std::optional<std::string>& launch_id() {
  // The static is initialised once even when several threads arrive together, and a failure is
  // kept as well, so the generator is not asked again.
  static const std::optional<std::string> id = random_id();
  return id;
}

// A null `app` gives the version "unknown". A missing launch id would give an empty `l`, but track
// returns before it gets here in that case.
Line make_line(const Event& event, std::uint64_t now, const AppInfo* app) {
  Line line{
      .n = std::string(event_name(event)),
      .t = now,
      .l = launch_id().value_or(""),
      .av = app ? std::string(app->version) : std::string("unknown"),
      .p = {},
  };
  if (auto version = event_version(event)) line.p.emplace("to", sanitize_version(*version));
  return line;
}

Line make_line(const Event& event, std::uint64_t now) { return make_line(event, now, app_info()); }

std::string encode_line(const Line& line) {
  json::Ordered out = json::Ordered::object();
  out["n"] = line.n;
  out["t"] = line.t;
  out["l"] = line.l;
  out["av"] = line.av;
  // Left out when empty; decode_line accepts its absence and gives back an empty map.
  if (!line.p.empty()) {
    json::Ordered p = json::Ordered::object();
    for (const auto& [key, value] : line.p) p[key] = value;
    out["p"] = std::move(p);
  }
  return json::compact(out);
}

std::optional<Line> decode_line(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  if (root->kind() == json::Kind::Array) return decode_positional(*root->array());
  Line line;
  // Taken as a raw value first, so that read_properties can check it is an object of strings;
  // otherwise the line is rejected.
  std::optional<json::Value> p;
  auto ok = root->read_object(json::required("n", line.n), json::required("t", line.t), json::required("l", line.l),
                              json::required("av", line.av), json::optional("p", p));
  if (!ok) return std::nullopt;
  if (p && !read_properties(*p, line.p)) return std::nullopt;
  return line;
}

// An error, such as a file that does not exist yet, counts as not full, so the first event can
// create it. The size is tested before appending, so the file can pass the limit by what one track
// call adds.
bool queue_full(const fsys::path& folder) {
  std::error_code ec;
  const std::uintmax_t size = fsys::file_size(folder / QUEUE_FILE, ec);
  return !ec && size >= QUEUE_FULL_BYTES;
}

void append_lines(const fsys::path& folder, const std::vector<Line>& lines) {
  (void)platform::fs::create_dirs(folder);
  const fsys::path path = folder / QUEUE_FILE;
  // O_APPEND places each write at the current end of the file, even if another process has made it
  // longer since the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (const Line& line : lines) {
    // One write per line, so that a line is never split between two writers.
    const std::string text = encode_line(line) + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A signal that interrupts the call before any byte is written is no failure; the same bytes
      // are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

void rewrite_queue(const fsys::path& folder, const std::vector<Line>& lines) {
  const fsys::path path = folder / QUEUE_FILE;
  // An empty queue is an absent file rather than an empty one.
  if (lines.empty()) {
    std::error_code ec;
    fsys::remove(path, ec);
    return;
  }
  std::string text;
  for (const Line& line : lines) {
    text += encode_line(line);
    text += '\n';
  }
  (void)platform::fs::write_file_atomic(path, text);
}

std::optional<Batch> read_batch(const fsys::path& folder, std::uint64_t now) {
  std::lock_guard lock(telemetry_lock());
  auto text = read_queue(folder);
  if (!text) return std::nullopt;
  QueueText queue = split_queue(*text);
  std::vector<Line> kept;
  kept.reserve(queue.lines.size());
  for (Line& line : queue.lines) {
    // The sum saturates, as a huge stored time would otherwise wrap round to a small expiry and
    // look expired. The limit is inclusive: a line from second 1000 is kept at 605800 and dropped
    // at 605801.
    const std::uint64_t expires = line.t > std::numeric_limits<std::uint64_t>::max() - LINE_LIFETIME_SECS
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : line.t + LINE_LIFETIME_SECS;
    if (expires >= now) kept.push_back(std::move(line));
  }
  // The counts differ only if a row was unreadable or expired; otherwise the file is not written
  // again. This cleaning comes before the install id test, so it also happens without an id.
  if (kept.size() != queue.non_blank) rewrite_queue(folder, kept);
  State state = load_state(folder);
  if (kept.empty() || state.install_id.empty()) return std::nullopt;

  Batch batch{.lines = {}, .install_id = state.install_id};
  std::size_t bytes = 0;
  for (Line& line : kept) {
    if (batch.lines.size() == BATCH_MAX_LINES) break;
    // The added one is the line feed. Three lines of 1,500 bytes each give a batch of two, since
    // the third would bring the total to 4,500.
    bytes += encode_line(line).size() + 1;
    if (!batch.lines.empty() && bytes > BATCH_MAX_BYTES) break;
    batch.lines.push_back(std::move(line));
  }
  return batch;
}

void remove_sent(const fsys::path& folder, std::size_t count) {
  std::lock_guard lock(telemetry_lock());
  auto text = read_queue(folder);
  if (!text) return;
  QueueText queue = split_queue(*text);
  // Capped because the file may hold fewer readable lines than `count`. Unreadable rows are not
  // counted, and the rewrite drops them too.
  const std::size_t drop = std::min(count, queue.lines.size());
  queue.lines.erase(queue.lines.begin(), queue.lines.begin() + static_cast<std::ptrdiff_t>(drop));
  rewrite_queue(folder, queue.lines);
}

void track(const fsys::path& folder, const AppInfo* app, const Event& event, std::uint64_t now, bool enabled,
           RandomFill fill) {
  // Tested before the state is touched, so a process without a launch id does not create an
  // install id either.
  if (!enabled || !launch_id()) return;
  // Held from loading the state to appending, so two threads recording their first events cannot
  // each make an install id.
  std::lock_guard lock(telemetry_lock());
  State state = load_state(folder);
  std::vector<Line> lines;
  if (state.install_id.empty()) {
    auto install_id = random_id(fill);
    // Nothing has been saved yet, so a later event tries again.
    if (!install_id) return;
    state.install_id = std::move(*install_id);
    state.first_seen = utc_date(now);
    // Saved before the queue is tested: with a full queue the event is dropped but the new id
    // remains.
    save_state(folder, state);
    if (queue_full(folder)) return;
    lines.push_back(make_line(AppInstalled{}, now, app));
  } else if (queue_full(folder)) {
    return;
  }
  lines.push_back(make_line(event, now, app));
  append_lines(folder, lines);
}

void track(const Event& event) {
  auto folder = telemetry_dir();
  if (!folder) return;
  const bool enabled = telemetry_enabled(*folder);
  track(*folder, app_info(), event, now_seconds(), enabled);
}

// For 90061 the day is 1 and the rest 3661 seconds, giving "1970-01-02T01:01:01Z".
std::string utc_timestamp(std::uint64_t secs) {
  const auto days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t rest = secs % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

// The first ten characters are the date as long as the year has four digits.
std::string utc_date(std::uint64_t secs) { return utc_timestamp(secs).substr(0, 10); }

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace omnera::telemetry
