/*
 * Keeps the per-install record as JSON and weighs it against environment variables to decide
 * whether events may be recorded. telemetry_enabled joins the two halves: wish judges what
 * read_state found, and opted_out looks in the process environment, then in the shell map. Until
 * set_shell_env has run, the process-wide opted_out answers true, so telemetry stays off.
 * load_state and save_state take no lock, so code that changes the record must hold telemetry_lock
 * from the read to the write, as set_consent and mark_informed do.
 */
#include "omnera/telemetry/state.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "omnera/folders.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

namespace omnera::telemetry {

namespace json = platform::json;
namespace fsys = std::filesystem;

namespace {

// The three belong together: the map is written once, inside call_once, and may be read only after
// the flag is seen true. It does not change afterwards, so readers need no lock.
std::once_flag shell_env_once;
ShellEnv shell_env_value;
std::atomic<bool> shell_env_set{false};

// Missing trailing elements keep their defaults: [true,true] sets consent and informed and leaves
// the install id empty. A sixth element rejects the record.
std::optional<State> decode_positional(json::Array array) {
  State state;
  std::size_t index = 0;
  for (json::Value element : array) {
    bool ok = true;
    switch (index) {
      case 0: ok = json::read_value(element, state.consent).has_value(); break;
      case 1: ok = json::read_value(element, state.informed).has_value(); break;
      case 2: ok = json::read_value(element, state.install_id).has_value(); break;
      case 3: ok = json::read_value(element, state.first_seen).has_value(); break;
      case 4: ok = json::read_value(element, state.milestones).has_value(); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
    ++index;
  }
  return state;
}

std::optional<std::string> process_env(const std::string& name) {
  auto value = env_var(name.c_str());
  if (!value || !platform::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Only ASCII letters are lowered; the bytes of other characters pass unchanged.
std::string trimmed_lower(std::string_view value) {
  std::string out = platform::text::trim_unicode(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A given answer outweighs the flag: consent false with informed true yields false, while no
// answer with informed true yields true.
bool wish(const LoadedState& loaded) {
  if (loaded.file == StateFile::Unreadable) return false;
  return loaded.state.consent.value_or(loaded.state.informed);
}

}  // namespace

std::optional<fsys::path> telemetry_dir(const AppInfo* app) {
  if (!app) return std::nullopt;
  fsys::path base = shared_data_folder().value_or(fsys::path(".") / "hallicor");
  return base / "telemetry" / std::string(app->telemetry_id);
}

std::optional<fsys::path> telemetry_dir() { return telemetry_dir(app_info()); }

std::string encode_state(const State& state) {
  json::Ordered out = json::Ordered::object();
  // An unanswered question is written as null, which keeps it distinct from a refusal.
  out["consent"] = state.consent ? json::Ordered(*state.consent) : json::Ordered(nullptr);
  out["informed"] = state.informed;
  out["install_id"] = state.install_id;
  out["first_seen"] = state.first_seen;
  if (!state.milestones.empty()) out["milestones"] = state.milestones;
  return json::pretty(out);
}

std::optional<State> decode_state(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return std::nullopt;
  if (root->kind() == json::Kind::Array) return decode_positional(*root->array());
  State state;
  auto ok = root->read_object(json::optional("consent", state.consent), json::defaulted("informed", state.informed),
                              json::defaulted("install_id", state.install_id),
                              json::defaulted("first_seen", state.first_seen),
                              json::defaulted("milestones", state.milestones));
  if (!ok) return std::nullopt;
  return state;
}

LoadedState read_state(const fsys::path& folder) {
  const fsys::path path = folder / STATE_FILE;
  auto bytes = platform::fs::read_file(path);
  if (!bytes) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a missing target counts as an existing
    // file that cannot be read, and telemetry stays off.
    const bool exists = fsys::exists(fsys::symlink_status(path, ec));
    return LoadedState{State{}, exists ? StateFile::Unreadable : StateFile::Missing};
  }
  auto state = decode_state(*bytes);
  if (!state) return LoadedState{State{}, StateFile::Unreadable};
  return LoadedState{std::move(*state), StateFile::Read};
}

// Hides whether the file was missing or unreadable; code that must not overwrite an unreadable
// file needs read_state.
State load_state(const fsys::path& folder) { return read_state(folder).state; }

void save_state(const fsys::path& folder, const State& state) {
  (void)platform::fs::create_dirs(folder);
  (void)platform::fs::write_file_atomic(folder / STATE_FILE, encode_state(state));
}

std::string app_opt_out_var(std::string_view id) {
  std::string name;
  name.reserve(id.size() + 15);
  for (char c : id) {
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '-' || c == '.') {
      name.push_back('_');
    } else {
      // Digits, capitals and other characters stay as they are: "app2" gives "APP2_NO_TELEMETRY".
      name.push_back(c);
    }
  }
  return name + "_NO_TELEMETRY";
}

std::vector<std::string> opt_out_vars(const AppInfo* app) {
  std::vector<std::string> names{"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK", "HALLICOR_NO_TELEMETRY"};
  if (app) names.push_back(app_opt_out_var(app->id));
  return names;
}

std::vector<std::string> opt_out_vars() { return opt_out_vars(app_info()); }

ShellEnv load_shell_env(std::span<const std::string>) { return {}; }

void set_shell_env(ShellEnv env) {
  std::call_once(shell_env_once, [&] {
    // The map must be complete before the flag is set. The release store pairs with the acquire
    // load in shell_env_ready, so a thread that sees true also sees the whole map.
    shell_env_value = std::move(env);
    shell_env_set.store(true, std::memory_order_release);
  });
}

bool shell_env_ready() { return shell_env_set.load(std::memory_order_acquire); }

bool opted_out(std::span<const std::string> names, const EnvLookup& env, const ShellEnv* shell) {
  for (const std::string& name : names) {
    std::optional<std::string> value = env(name);
    // The shell map is asked only when the process has no value; a value found there, even an
    // empty one, takes precedence.
    if (!value) {
      if (!shell) {
        value = "1";
      } else if (auto found = shell->find(name); found != shell->end()) {
        value = found->second;
      }
    }
    if (!value) continue;
    // Presence alone decides for this name, so even "0" or an empty value opts out.
    if (name == "DISABLE_UPDATE_CHECK") return true;
    const std::string word = trimmed_lower(*value);
    // " False " becomes "false" and does not opt out. The loop goes on, as one variable's "0" does
    // not cancel another's "1".
    if (word.empty() || word == "0" || word == "false" || word == "no") continue;
    return true;
  }
  return false;
}

bool opted_out() {
  const std::vector<std::string> names = opt_out_vars();
  // The null pointer keeps opted_out away from the map while another thread may still be filling
  // it.
  return opted_out(names, &process_env, shell_env_ready() ? &shell_env_value : nullptr);
}

// The record is judged first; the environment is consulted only when the record allows telemetry.
bool telemetry_enabled(const fsys::path& folder) { return wish(read_state(folder)) && !opted_out(); }

bool telemetry_enabled() {
  auto folder = telemetry_dir();
  return folder && telemetry_enabled(*folder);
}

std::optional<bool> consent_answer(const fsys::path& folder) {
  LoadedState loaded = read_state(folder);
  if (loaded.file == StateFile::Unreadable) return std::nullopt;
  return loaded.state.consent;
}

std::optional<bool> consent_answer() {
  auto folder = telemetry_dir();
  if (!folder) return std::nullopt;
  return consent_answer(*folder);
}

void set_consent(const fsys::path& folder, bool answer) {
  std::lock_guard lock(telemetry_lock());
  // An unreadable file is replaced by the answer: the user has just given it
  // again.
  State state = load_state(folder);
  state.consent = answer;
  save_state(folder, state);
  // Done under the same lock, so the removal cannot fall between the read and the rewrite of
  // read_batch or remove_sent in this process. The install id stays in the record.
  if (!answer) {
    std::error_code ec;
    fsys::remove(folder / QUEUE_FILE, ec);
  }
}

void set_consent(bool answer) {
  if (auto folder = telemetry_dir()) set_consent(*folder, answer);
}

void mark_informed(const fsys::path& folder) {
  std::lock_guard lock(telemetry_lock());
  LoadedState loaded = read_state(folder);
  // read_state is used because saving after a failed read would replace the file with a nearly
  // empty record. A flag already set needs no second write.
  if (loaded.file == StateFile::Unreadable || loaded.state.informed) return;
  // From here on wish allows telemetry while the question is unanswered.
  loaded.state.informed = true;
  save_state(folder, loaded.state);
}

void mark_informed() {
  if (auto folder = telemetry_dir()) mark_informed(*folder);
}

// The high half of each byte comes first: 0xAF gives "af".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

bool system_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each round requests only the remainder, and
    // a call interrupted by a signal is repeated.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> random_id(RandomFill fill) {
  // Not initialised, so a `fill` that returns true must have written all 16 bytes.
  std::uint8_t bytes[16];
  if (!fill(std::span<std::uint8_t>(bytes))) return std::nullopt;
  return to_hex(bytes);
}

// A function-local static is created on first use, whichever thread comes first. The mutex is not
// recursive: code that holds it must not call track, read_batch, remove_sent, set_consent or
// mark_informed, which lock it again. It orders threads of this process only.
std::mutex& telemetry_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace omnera::telemetry
