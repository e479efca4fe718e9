/*
 * Builds the registration texts for assistant clients and opens the desktop client's configuration
 * file. connect_snippet finds the running executable, lets make_snippet form the texts and then
 * puts in the real file label. open_claude_config finds the file's path and hands it to
 * open_config_file, which makes a starter if needed, looks up the opener and launches it, stopping
 * at the first step that fails. Label and path both come from claude_config_path over a
 * ConfigEnvironment, so the file shown and the file opened agree as long as the environment
 * doesn't change.
 */
#include "omnera/mcp/connect.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace omnera::mcp {

namespace fs = std::filesystem;

namespace {

std::string error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// An unset variable and an empty one both come back as empty text, which is how ConfigEnvironment
// marks "unset".
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  // On Linux this link names the running program's file, whatever argv[0] said.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return platform::text::lossy_utf8(path.native());
}

// The desktop client's entry for one server: members sorted ("args" before
// "command"), two spaces per level, ten lines, no line feed at the end.
std::string desktop_config(std::string_view name, std::string_view command) {
  nlohmann::json server{{"command", std::string(command)}, {"args", nlohmann::json::array({"mcp"})}};
  nlohmann::json servers = nlohmann::json::object();
  servers[std::string(name)] = std::move(server);
  nlohmann::json root = nlohmann::json::object();
  root["mcpServers"] = std::move(servers);
  return platform::json::pretty(root);
}

std::optional<fs::path> find_program(std::string_view program) {
  // A name with a slash is taken as a path and not checked here; a wrong one shows up as an error
  // from posix_spawn.
  if (program.find('/') != std::string_view::npos) return fs::path(program);
  const std::string path_variable = env_value("PATH");
  // `rest` is a view into path_variable, which must therefore outlive the loop.
  std::string_view rest = path_variable.empty() ? std::string_view("/usr/local/bin:/usr/bin:/bin") : path_variable;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Empty and relative PATH entries are skipped, so the current directory never supplies the
    // program. For "bin::/usr/bin" only /usr/bin is tried.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Starts the program without a shell and without waiting for it; a thread of
// its own collects its exit so that no zombie is left behind.
std::expected<void, std::string> start_detached(const fs::path& program, const fs::path& argument) {
  std::string program_text = program.native();
  std::string argument_text = argument.native();
  // posix_spawn wants writable char pointers and a null at the end, hence the local string copies.
  // They are needed only until the call returns.
  std::vector<char*> argv{program_text.data(), argument_text.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error code, so errno is not consulted.
  if (rc != 0) return std::unexpected(error_text(rc));
  // The thread gets the pid by value because it outlives this call. waitpid is repeated when a
  // signal interrupts it, and the program's exit status is dropped.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Writes the starter only when no file is there: O_EXCL makes "does not
// exist" and "create" one step, so a file that appears meanwhile, or one whose
// metadata we may not read, is never written over.
std::expected<void, std::string> create_starter(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return {};
  // Only a path that certainly leads nowhere gets a starter; a file we may
  // not look at could still be there.
  if (errno != ENOENT && errno != ENOTDIR) return {};

  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Couldn't make {}: {}", folder.string(), ec.message()));

  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The file appeared after the stat call, so it counts as existing. A dangling link ends here
    // too: stat reports it as missing, but O_EXCL refuses to follow it.
    if (errno == EEXIST) return {};
    return std::unexpected(fmt::format("Couldn't make {}: {}", file.string(), error_text(errno)));
  }
  std::string_view rest = CLAUDE_CONFIG_STARTER;
  int write_error = 0;
  // write may take only part of the text, so each pass continues after the bytes already written.
  // A result of 0 becomes EIO, since retrying it could loop forever.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close. An earlier write error takes
  // precedence, as it is nearer the cause.
  if (::close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return std::unexpected(fmt::format("Couldn't make {}: {}", file.string(), error_text(write_error)));
  return {};
}

}  // namespace

std::string shell_word(std::string_view text) {
  // The ranges are spelled out so that the locale can't widen them. Anything else, such as a
  // blank, "~", "=" or a non-ASCII byte, leads to quoting.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

ConnectSnippets make_snippet(std::string_view name, std::string_view command) {
  const std::string name_word = shell_word(name);
  const std::string command_word = shell_word(command);
  return ConnectSnippets{
      .exe = std::string(command),
      .desktop_config = desktop_config(name, command),
      .claude_code = fmt::format("claude mcp add {} --scope user -- {} mcp", name_word, command_word),
      .codex = fmt::format("codex mcp add {} -- {} mcp", name_word, command_word),
      .config_label = std::string(CLAUDE_CONFIG_LABEL),
  };
}

ConnectSnippets connect_snippet(std::string_view name) {
  const std::optional<std::string> exe = executable_path();
  // The view points into `exe`, which lives until the function returns, and make_snippet copies
  // the text.
  ConnectSnippets snippets = make_snippet(name, exe ? std::string_view(*exe) : name);
  snippets.config_label = claude_config_label(ConfigEnvironment::current());
  return snippets;
}

ConfigEnvironment ConfigEnvironment::current() {
  ConfigEnvironment env{env_value("XDG_CONFIG_HOME"), env_value("HOME")};
  // The user database stands in when HOME is unset or empty. pw_dir points into `buffer`, so it is
  // copied to a string before the buffer goes. If the lookup fails too, home stays empty and
  // roaming_data_dir may find nothing.
  if (env.home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      env.home = found->pw_dir;
    }
  }
  return env;
}

std::optional<fs::path> roaming_data_dir(const ConfigEnvironment& env) {
  // A relative value is ignored and the home folder tried instead, so the result never depends on
  // the current directory. The library store derives its default folder from this as well.
  if (!env.xdg_config_home.empty() && env.xdg_config_home.front() == '/') return fs::path(env.xdg_config_home);
  if (!env.home.empty() && env.home.front() == '/') return fs::path(env.home) / ".config";
  return std::nullopt;
}

std::optional<fs::path> claude_config_path(const ConfigEnvironment& env) {
  const auto config = roaming_data_dir(env);
  if (!config) return std::nullopt;
  return *config / "Claude" / "claude_desktop_config.json";
}

std::optional<fs::path> claude_config_path() { return claude_config_path(ConfigEnvironment::current()); }

std::string claude_config_label(const ConfigEnvironment& env) {
  const std::optional<fs::path> file = claude_config_path(env);
  if (!file) return std::string(CLAUDE_CONFIG_LABEL);
  const fs::path path = file->lexically_normal();
  if (!env.home.empty() && env.home.front() == '/') {
    // By whole folder names: /home/ann2 is not inside /home/ann.
    fs::path home = fs::path(env.home).lexically_normal();
    if (!home.has_filename()) home = home.parent_path();  // "/home/ann/"
    const fs::path inside = path.lexically_relative(home);
    // A relative path that starts with ".." lies outside the home folder. With home /home/ann,
    // /home/ann/.config gives "~/.config/…", while /srv/cfg gives "../../srv/cfg/…" and is shown
    // whole.
    if (!inside.empty() && *inside.begin() != ".." && inside != ".") {
      return platform::text::lossy_utf8(("~" / inside).native());
    }
  }
  return platform::text::lossy_utf8(path.native());
}

std::expected<void, std::string> open_config_file(const fs::path& file, std::string_view opener) {
  // The starter comes before the search for the opener, so a missing opener still leaves a file
  // the user can open by hand.
  if (auto created = create_starter(file); !created) return created;
  const std::optional<fs::path> program = find_program(opener);
  if (!program) {
    return std::unexpected(fmt::format("Couldn't open {}: {} was not found", file.string(), opener));
  }
  if (auto started = start_detached(*program, file); !started) {
    return std::unexpected(fmt::format("Couldn't open {}: {}", file.string(), started.error()));
  }
  // Success means the opener was started; whether it managed to show the file is not known here.
  return {};
}

std::expected<void, std::string> open_claude_config() {
  const std::optional<fs::path> file = claude_config_path();
  if (!file) return std::unexpected(std::string("Couldn't find your home folder."));
  return open_config_file(*file, DEFAULT_OPENER);
}

}  // namespace omnera::mcp
