// What the connection window needs to help a user register the assistant
// server with a client: the texts to paste or run for the desktop client,
// Claude Code and Codex, and opening the desktop client's configuration file
// in the desktop's editor (creating a starter file when there is none).
// Nothing here edits an existing configuration file: the user pastes the
// entry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace omnera::mcp {

struct ConnectSnippets {
  std::string exe;             // the command clients start
  std::string desktop_config;  // the desktop client's entry, pretty JSON
  std::string claude_code;     // the Claude Code registration command line
  std::string codex;           // the Codex registration command line
  std::string config_label;    // the file "Open config file" opens, "~/" for the home folder

  bool operator==(const ConnectSnippets&) const = default;
};

// Where the file is when neither $XDG_CONFIG_HOME nor a home folder says
// otherwise.
inline constexpr std::string_view CLAUDE_CONFIG_LABEL = "~/.config/Claude/claude_desktop_config.json";

// What a new configuration file holds: an empty server map.
inline constexpr std::string_view CLAUDE_CONFIG_STARTER = "{\n  \"mcpServers\": {}\n}\n";

// A word for a POSIX shell: left bare when it holds only characters no shell
// treats specially, else in single quotes (a quote inside as '\''). The empty
// word stays empty.
std::string shell_word(std::string_view text);

// The texts for server `name` started as `command`. The command lines quote
// the command for the shell, so a path with blanks, quotes or "$" survives
// being pasted.
ConnectSnippets make_snippet(std::string_view name, std::string_view command);

// make_snippet with the running executable's path (bytes that are not UTF-8
// shown as U+FFFD), or with the name itself when the path is unknown, and
// with the label of the file open_claude_config opens.
ConnectSnippets connect_snippet(std::string_view name);

// The folders the file is found from; empty means unset.
struct ConfigEnvironment {
  std::string xdg_config_home;  // $XDG_CONFIG_HOME
  std::string home;             // $HOME

  static ConfigEnvironment current();
};

// The roaming application-data folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; nothing without either.
std::optional<std::filesystem::path> roaming_data_dir(const ConfigEnvironment& env);

// <config>/Claude/claude_desktop_config.json, where <config> is
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; nothing without either.
std::optional<std::filesystem::path> claude_config_path(const ConfigEnvironment& env);
std::optional<std::filesystem::path> claude_config_path();

// claude_config_path as the user reads it: "~/" in place of the home folder
// when the file is inside it, else the whole path; CLAUDE_CONFIG_LABEL when
// there is no path.
std::string claude_config_label(const ConfigEnvironment& env);

// The program that opens a file in the user's preferred application.
inline constexpr std::string_view DEFAULT_OPENER = "xdg-open";

// Creates the configuration file with the starter content when it does not
// exist (an existing file is never written, whatever it holds), then starts
// `opener` (found on PATH unless it is a path) with the file as its only
// argument, without a shell and without waiting for it. The errors are the
// user's texts: "Couldn't find your home folder.", "Couldn't make {}: {}",
// "Couldn't open {}: {}".
std::expected<void, std::string> open_config_file(const std::filesystem::path& file, std::string_view opener);
std::expected<void, std::string> open_claude_config();

}  // namespace omnera::mcp
