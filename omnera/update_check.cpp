#include "omnera/update_check.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "omnera/folders.hpp"
#include "omnera/http.hpp"
#include "omnera/site.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

namespace omnera::update_check {

namespace {

// Only text is folded to lower case, so prefix must be given in lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Characters a shell or an opener's command line could read as syntax.
bool shell_sensitive(UChar32 c) {
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '|':
    case '^':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The test runs on a trimmed copy: blanks around the address pass, a blank inside it refuses. A
// caller that goes on to use the address has to trim it itself, as open_url does.
bool is_safe_web_url(std::string_view url) {
  const std::string trimmed = platform::text::trim_unicode(url);
  if (trimmed.empty()) return false;
  if (!starts_with_ascii_nocase(trimmed, "https://") && !starts_with_ascii_nocase(trimmed, "http://")) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  // U8_NEXT moves i past the whole character, so the loop has no step of its own.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A byte that is not UTF-8 decodes as negative: neither white space nor
    // one of the seven, so it does not refuse the address.
    if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || shell_sensitive(c))) return false;
  }
  return true;
}

}  // namespace omnera::update_check

namespace omnera::update_check {

namespace json = platform::json;
namespace fsys = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits only, optionally led by one "+", within 32 bits.
std::optional<std::uint32_t> version_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum far from overflow. For "4294967296" the last
    // step gives 429496729 * 10 + 6, one above the limit, and the text is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Replaces the contents of out. One entry without a readable url fails the whole map and may leave
// out half filled, so the caller drops the manifest then; sha256 may be missing.
platform::rt::Result<void> read_artifacts(json::Value value, ArtifactMap& out) {
  auto object = value.object();
  if (!object) return std::unexpected(std::move(object.error()));
  out.clear();
  for (json::Member member : *object) {
    Artifact artifact;
    auto ok = member.value.read_object(json::required("url", artifact.url), json::defaulted("sha256", artifact.sha256));
    if (!ok) return std::unexpected(std::move(ok.error()));
    out.insert_or_assign(std::string(member.key), std::move(artifact));  // the later entry wins
  }
  return {};
}

// Order is preference: pick takes the first kind the map holds, so a Linux map with both "deb" and
// "appimage" gives the AppImage.
constexpr std::string_view windows_kinds[] = {"msi", "exe", "exe_or_msi"};
constexpr std::string_view macos_kinds[] = {"dmg"};
constexpr std::string_view linux_kinds[] = {"appimage", "deb", "tarball"};
constexpr std::string_view x86_64_aliases[] = {"x86_64", "amd64", "x64"};
constexpr std::string_view aarch64_aliases[] = {"aarch64", "arm64"};

// A system other than the two named gets the Linux kinds.
std::span<const std::string_view> kinds_of(std::string_view os) {
  if (os == "windows") return windows_kinds;
  if (os == "macos") return macos_kinds;
  return linux_kinds;
}

std::span<const std::string_view> aliases_of(std::string_view arch) {
  if (arch == "x86_64") return x86_64_aliases;
  if (arch == "aarch64") return aarch64_aliases;
  return {};
}

// Tries package kinds first, then the architecture's names as whole keys, then as parts of keys,
// and last a sole entry whatever its key. With the keys "linux-amd64" and "linux-arm64" on x86_64,
// the first two passes find nothing and the third matches "amd64". The result points into map and
// lives no longer than it.
const Artifact* pick(const ArtifactMap& map, std::string_view os, std::string_view arch) {
  for (std::string_view kind : kinds_of(os)) {
    if (auto it = map.find(std::string(kind)); it != map.end()) return &it->second;
  }
  std::span<const std::string_view> aliases = aliases_of(arch);
  if (!aliases.empty()) {
    for (std::string_view alias : aliases) {
      if (auto it = map.find(std::string(alias)); it != map.end()) return &it->second;
    }
    for (std::string_view alias : aliases) {
      for (const auto& [key, artifact] : map) {
        if (key.find(alias) != std::string::npos) return &artifact;
      }
    }
  } else if (auto it = map.find(std::string(arch)); it != map.end()) {
    return &it->second;
  }
  if (map.size() == 1) return &map.begin()->second;
  return nullptr;
}

// The host of an http(s) address: after the scheme and any user part, up to
// the port, path, query or fragment; brackets of an IPv6 literal kept.
std::string_view url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  // Cutting the path, query and fragment off first keeps an "@" in them from being read as the end
  // of a user part. From "user@localhost:8080/x" this leaves "user@localhost:8080", the next step
  // "localhost:8080", and the last one "localhost".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Has to come before the cut at ":", since an IPv6 literal contains colons. With no closing
  // bracket, npos + 1 wraps to 0 and the host is empty, which is not a loopback host.
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The prefix alone would also let through a name such as "127.example"; the loop admits only
  // digits and dots, and the count asks for three dots.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// stat follows links, so type and owner are those of the target. A path that can't be looked up
// counts as not writable.
bool owned_and_writable(const fsys::path& path, bool directory) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && ::access(path.c_str(), W_OK) == 0;
}

// Octal escapes (\040 for a space, \011, \012, \134) undone, as the kernel
// writes names in the mount table.
std::string mount_table_text(std::string_view field) {
  std::string out;
  auto octal = [](char c, char high) { return c >= '0' && c <= high; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 255. A backslash without
    // three such digits after it is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && octal(field[i + 1], '3') && octal(field[i + 2], '7') &&
        octal(field[i + 3], '7')) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Runs of blanks separate like one blank, so no field is empty. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

// The mount table names real paths; the variables may pass through links.
fsys::path real_path(const fsys::path& path) {
  std::error_code ec;
  fsys::path resolved = fsys::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

bool lies_inside(const fsys::path& path, const fsys::path& folder) {
  const fsys::path inside = real_path(path).lexically_relative(real_path(folder));
  return !inside.empty() && inside != "." && *inside.begin() != "..";
}

}  // namespace

bool started_from_image(std::string_view image, std::string_view appdir, const fsys::path& exe,
                        const fsys::path& mount_table) {
  if (image.empty() || image.front() != '/' || appdir.empty() || appdir.front() != '/') return false;
  struct stat info{};
  if (::stat(std::string(image).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!lies_inside(exe, appdir)) return false;
  const fsys::path mount = real_path(appdir);
  auto table = platform::fs::read_file(mount_table);
  if (!table) return false;
  const fsys::path image_path = real_path(image);
  // The last mount at the folder is the one seen there.
  bool ours = false;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::vector<std::string_view> fields = split_spaces(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // id parent device root mount-point options [optional fields] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    // The table's own names are compared as written: looking them up could
    // hang on another mount (a network share that went away).
    if (fsys::path(mount_table_text(fields[4])).lexically_normal() != mount) continue;
    const std::string_view type = dash[1];
    ours = (type == "fuse" || type.starts_with("fuse.")) &&
           fsys::path(mount_table_text(dash[2])).lexically_normal() == image_path;
  }
  return ours;
}

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Three parts are needed: "1.4" gives nothing, while "v1.4.2" gives 1, 4, 2.
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  auto major = version_number(text.substr(0, first_dot));
  auto minor = version_number(text.substr(first_dot + 1, second_dot - first_dot - 1));
  std::string_view third = text.substr(second_dot + 1);
  // The third part ends at a further dot, then at "-" or "+": "1.2.3-rc.1" leaves "3-rc", then
  // "3". Suffixes take no part in comparison, so 1.2.3-rc.1 and 1.2.3 count as equal.
  third = third.substr(0, third.find('.'));
  third = third.substr(0, third.find_first_of("-+"));
  const bool digits = !third.empty() && third.find_first_not_of("0123456789") == std::string_view::npos;
  auto patch = digits ? version_number(third) : std::nullopt;
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

// All or nothing: a manifest with one malformed part yields no manifest at all, rather than one
// with some platforms missing.
std::optional<LatestJson> parse_manifest(std::string_view body) {
  json::Parser parser;
  auto root = parser.parse(body);
  if (!root) return std::nullopt;
  LatestJson manifest;
  std::optional<json::Value> platforms;
  auto ok = root->read_object(json::required("version", manifest.version), json::defaulted("tag", manifest.tag),
                              json::optional("platforms", platforms));
  if (!ok) return std::nullopt;
  // The three systems are present from the start, so one the manifest leaves out has an empty map.
  // An absent "platforms" key is accepted this way, while an explicit null is refused.
  manifest.platforms = {{"windows", {}}, {"macos", {}}, {"linux", {}}};
  if (platforms && platforms->is_null()) return std::nullopt;
  if (platforms) {
    std::optional<json::Value> windows, macos, linux_map;
    auto listed = platforms->read_object(json::optional("windows", windows), json::optional("macos", macos),
                                         json::optional("linux", linux_map));
    if (!listed) return std::nullopt;
    const std::pair<const char*, std::optional<json::Value>*> maps[] = {
        {"windows", &windows}, {"macos", &macos}, {"linux", &linux_map}};
    for (const auto& [name, value] : maps) {
      if (*value && ((*value)->is_null() || !read_artifacts(**value, manifest.platforms[name]))) return std::nullopt;
    }
  }
  return manifest;
}

// Offers only a strictly higher version; an equal, older or unreadable one gives nothing. The
// offer keeps the version as the manifest writes it.
std::optional<UpdateInfo> choose_artifact(std::string_view body, std::string_view running, std::string_view os,
                                          std::string_view arch, std::string_view page) {
  auto manifest = parse_manifest(body);
  if (!manifest) return std::nullopt;
  auto offered = parse_version(manifest->version);
  auto current = parse_version(running);
  if (!offered || !current || !(*offered > *current)) return std::nullopt;
  // The offer starts out pointing at the page with no checksum. It stays so when no artifact fits,
  // and the empty checksum makes can_install_in_place refuse it.
  UpdateInfo info{manifest->version, manifest->tag, std::string(page), ""};
  auto map = manifest->platforms.find(std::string(os));
  const Artifact* chosen = map == manifest->platforms.end() ? nullptr : pick(map->second, os, arch);
  if (chosen && !chosen->url.empty()) {
    info.url = chosen->url + "?src=updater";
    info.sha256 = chosen->sha256;
  }
  return info;
}

bool is_https_or_loopback(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  if (lower.starts_with("https://")) return true;
  return lower.starts_with("http://") && is_loopback_host(url_host(url));
}

std::string manifest_url(const AppInfo& app) {
  // An address set in the environment is returned unchanged, but check_for_update still holds it
  // to https or a loopback host.
  if (auto set = env_var("HALLICOR_UPDATE_URL"); set && platform::text::is_valid_utf8(*set)) return *set;
  return fmt::format("{}/downloads/{}/latest/latest.json", site_url(), app.id);
}

std::string page_url(const AppInfo& app) { return fmt::format("{}/en/apps/{}", site_url(), app.id); }

// The strings are taken by value so that the coroutine keeps them while suspended. app is only a
// pointer and must stay valid until the result is there.
boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update(const AppInfo* app, std::string manifest,
                                                                   std::string page,
                                                                   std::chrono::milliseconds timeout) {
  if (env_var("DISABLE_UPDATE_CHECK") || !app) co_return std::nullopt;
  // A manifest names the program to install: it never comes over plain http
  // from another computer.
  if (!is_https_or_loopback(manifest)) co_return std::nullopt;
  auto request = http::get_response(app, std::move(manifest), "updater", timeout);
  std::optional<HttpResponse> response = co_await std::move(request);
  if (!response) co_return std::nullopt;
  co_return choose_artifact(response->body, app->version, "linux", build_arch(), page);
}

// Loops until its coroutine is cancelled or an exception ends it. Each check is awaited before the
// next begins, so checks don't overlap and the lambda's references to this frame stay valid.
boost::asio::awaitable<void> run_update_check(std::function<void(UpdateInfo)> offered, UpdateTiming timing) {
  std::optional<std::string> last_offered;
  auto check = [&]() -> boost::asio::awaitable<void> {
    const AppInfo* app = app_info();
    if (!app) co_return;
    auto found = check_for_update(app, manifest_url(*app), page_url(*app), timing.request_timeout);
    std::optional<UpdateInfo> info = co_await std::move(found);
    // The same version is announced once per run, however often it is found; a different one is
    // announced again.
    if (!info || info->version == last_offered) co_return;
    last_offered = info->version;
    offered(std::move(*info));
  };
  co_await platform::rt::sleep(timing.first_wait);
  auto first = check();
  co_await std::move(first);
  auto last_check = std::chrono::system_clock::now();
  for (;;) {
    co_await platform::rt::sleep(timing.wake_period);
    const auto now = std::chrono::system_clock::now();
    // The wall clock also counts time the computer spent suspended, so a check that fell due
    // meanwhile runs at the next wake-up. A clock set back would delay it, hence the first test.
    // Elapsed time is floored to seconds: with a check_after of 60 s, 60.9 s still waits and 61 s
    // checks.
    if (now < last_check || std::chrono::floor<std::chrono::seconds>(now - last_check) > timing.check_after) {
      auto again = check();
      co_await std::move(again);
      last_check = std::chrono::system_clock::now();
    }
  }
}

// The query goes first, because a slash in it would be taken for the last one in the path.
// "Tool.AppImage?src=updater" gives "Tool.AppImage". Empty names, names led by a dot (".." among
// them) and names with ":" or a backslash become "update".
std::string file_name_from_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  if (url.empty() || url.front() == '.' || url.find_first_of(":\\") != std::string_view::npos) return "update";
  return std::string(url);
}

// A build without the key definition returns an empty key, and can_install_in_place then refuses
// every offer.
std::string_view build_public_key() {
#ifdef HALLICOR_UPDATE_PUBLIC_KEY
  return HALLICOR_UPDATE_PUBLIC_KEY;
#else
  return "";
#endif
}

std::optional<InstallTarget> this_copy(const fsys::path& self_link, const fsys::path& mount_table) {
  std::error_code ec;
  fsys::path exe = fsys::read_symlink(self_link, ec);
  if (ec || exe.empty()) return std::nullopt;
  // Started from an AppImage, the process runs from the image's mount; the
  // file the user installed is the image itself, which its runtime names.
  // The runtime also hands APPIMAGE to every program started from inside,
  // so the name counts only when this process runs from that image's mount.
  auto image = env_var("APPIMAGE");
  auto appdir = env_var("APPDIR");
  if (image && !image->empty()) {
    if (appdir && started_from_image(*image, *appdir, exe, mount_table)) {
      return InstallTarget{fsys::path(*image), std::string(build_public_key())};
    }
    // A runtime that could not mount its image (no FUSE, or told to extract
    // it) runs a copy extracted into a temporary folder, which it names in
    // APPDIR: replacing that copy would leave the image as it was. Only an
    // executable outside APPDIR is another program's child, and without an
    // absolute APPDIR the two cannot be told apart.
    if (!appdir || appdir->empty() || appdir->front() != '/' || lies_inside(exe, *appdir)) return std::nullopt;
  }
  return InstallTarget{std::move(exe), std::string(build_public_key())};
}

// Returns the file to be replaced, which is the running copy's own path. The offered name only has
// to end in "appimage", in either case; a .deb has no plan. Both the file and its folder must
// belong to the user and be writable.
std::optional<fsys::path> installer_plan(std::string_view url, const fsys::path& executable) {
  const std::string name = file_name_from_url(url);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || ascii_lower(name.substr(dot + 1)) != "appimage") {
    return std::nullopt;
  }
  if (!executable.has_parent_path()) return std::nullopt;
  if (!owned_and_writable(executable, false) || !owned_and_writable(executable.parent_path(), true)) {
    return std::nullopt;
  }
  return executable;
}

bool is_https_artifact_url(std::string_view url) {
  // is_safe_web_url trims and allows plain http; the second test reads the untrimmed address, so a
  // leading blank or http fails here, even for a loopback host.
  return is_safe_web_url(url) && ascii_lower(url.substr(0, 8)) == "https://";
}

bool can_install_in_place(const UpdateInfo& offer, const InstallTarget& target) {
  // The tests on the offer and the key come first; the file system is looked at only when they
  // pass.
  if (offer.sha256.empty()) return false;
  if (!is_https_artifact_url(offer.url)) return false;
  if (target.public_key.empty()) return false;
  return installer_plan(offer.url, target.executable).has_value();
}

bool can_install_in_place(const UpdateInfo& offer) {
  auto target = this_copy();
  return target && can_install_in_place(offer, *target);
}

}  // namespace omnera::update_check
