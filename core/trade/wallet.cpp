#include "core/trade/wallet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/trade/file_access.hpp"
#include "platform/fs/fs.hpp"

namespace tolvane_core::trade {

namespace crypto = platform::crypto;
using platform::rt::fail;
using platform::rt::Result;

namespace {

// A key file is 64 small numbers; anything much larger is not one, and is
// not read into memory.
constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;

constexpr std::string_view NO_PATH = "no key file path: the data folder could not be found (set keypair_path in trade.toml)";

std::string os_error(int error) { return std::strerror(error); }

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a late write may surface here.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(os_error(errno));
    return {};
  }

 private:
  int fd_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Secret bytes on the stack or in a string are wiped when they go away.
struct Wiped {
  std::span<std::uint8_t> bytes;
  ~Wiped() { crypto::wipe(bytes); }
};

std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_all(int fd, const std::filesystem::path& path) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      crypto::wipe(bytes_of(text));
      crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
      return fail(fmt::format("cannot read {}: {}", path.string(), os_error(errno)));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > MAX_KEY_FILE_BYTES) {
      crypto::wipe(bytes_of(text));
      crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
      return fail(fmt::format("{} is too large to be a key file", path.string()));
    }
    text.reserve(MAX_KEY_FILE_BYTES);  // no reallocation leaves key bytes behind
    text.append(buffer, static_cast<std::size_t>(got));
  }
  crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer});
  return text;
}

// Mode 0600 and no extended entries; then nobody else may read it.
Result<void> restrict_open_file(int fd) {
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(fmt::format("chmod 600 failed: {}", os_error(errno)));
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
    return fail(fmt::format("cannot remove the access list: {}", os_error(errno)));
  }
  auto readers = readers_other_than_owner(fd);
  if (!readers) return fail(readers.error());
  if (*readers) return fail(fmt::format("still shared after chmod 600: {}", **readers));
  return {};
}

std::string keypair_json(const crypto::Keypair& keypair) {
  auto bytes = keypair.to_bytes();
  Wiped wiped{bytes};
  std::string text;
  text.reserve(2 + bytes.size() * 4);
  text.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back(',');
    // Three digits at most; formatting by hand keeps the key out of any
    // library buffer.
    unsigned value = bytes[i];
    if (value >= 100) text.push_back(static_cast<char>('0' + value / 100));
    if (value >= 10) text.push_back(static_cast<char>('0' + value / 10 % 10));
    text.push_back(static_cast<char>('0' + value % 10));
  }
  text.push_back(']');
  return text;
}

}  // namespace

Result<crypto::Keypair> read_keypair_json(std::string_view text) {
  std::array<std::uint8_t, crypto::KEYPAIR_BYTES> bytes{};
  Wiped wiped{bytes};
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_space(text[at])) ++at;
  };

  skip_space();
  if (at >= text.size() || text[at] != '[') return fail("Input must be a JSON array");
  ++at;
  skip_space();
  std::size_t count = 0;
  if (at < text.size() && text[at] == ']') {
    ++at;
  } else {
    for (;;) {
      skip_space();
      // A JSON integer without sign, fraction or exponent, at most 255.
      std::size_t start = at;
      unsigned value = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
      }
      const std::size_t digits = at - start;
      const bool next_is_digit = at < text.size() && text[at] >= '0' && text[at] <= '9';
      if (digits == 0 || next_is_digit || value > 255 || (digits > 1 && text[start] == '0')) {
        return fail(fmt::format("value {} of the key array is not a number from 0 to 255", count + 1));
      }
      if (count < bytes.size()) bytes[count] = static_cast<std::uint8_t>(value);
      ++count;
      skip_space();
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      if (at < text.size() && text[at] == ']') {
        ++at;
        break;
      }
      if (at >= text.size()) return fail("the key array is not closed");
      return fail(fmt::format("expected \",\" or \"]\" after value {} of the key array", count));
    }
  }
  skip_space();
  if (at != text.size()) return fail("text after the key array");
  if (count != bytes.size()) return fail(fmt::format("Expected {} elements, found {}", bytes.size(), count));
  return crypto::Keypair::from_bytes(bytes);
}

WalletFile load_wallet_file(const std::filesystem::path& path) {
  if (path.empty()) return WalletFileRefused{std::string(NO_PATH)};
  const std::string shown = path.string();

  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is
  // refused below as not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return WalletFileMissing{};
    return WalletFileRefused{fmt::format("{}: {}", shown, os_error(errno))};
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return WalletFileRefused{fmt::format("{}: {}", shown, os_error(errno))};
  if (!S_ISREG(st.st_mode)) return WalletFileRefused{fmt::format("{} is not a regular file", shown)};
  // Its owner can read it whatever its mode says.
  if (st.st_uid != ::geteuid()) {
    return WalletFileRefused{fmt::format("{} belongs to another user (uid {}); a key file must be your own", shown,
                                         st.st_uid)};
  }

  auto readers = readers_other_than_owner(fd.get());
  if (!readers) return WalletFileRefused{fmt::format("cannot check who can read {}: {}", shown, readers.error().full())};
  if (*readers) {
    return WalletFileRefused{
        fmt::format("{} is readable by other users ({}); run: {}", shown, **readers, restrict_command(path))};
  }

  auto text = read_all(fd.get(), path);
  if (!text) return WalletFileRefused{text.error().full()};
  auto keypair = read_keypair_json(*text);
  crypto::wipe(bytes_of(*text));
  if (!keypair) return WalletFileRefused{keypair.error().full()};
  return WalletFileLoaded{std::move(*keypair)};
}

Result<void> restrict_to_current_user(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return fail(fmt::format("{}: {}", path.string(), os_error(errno)));
  return restrict_open_file(fd.get());
}

Result<crypto::Keypair> create_hot_wallet(const std::filesystem::path& path) {
  if (path.empty()) return fail(std::string(NO_PATH));
  const std::string shown = path.string();
  if (path.has_parent_path()) {
    if (auto made = platform::fs::create_dirs(path.parent_path()); !made) return fail(made.error());
  }

  // Exclusive creation never replaces a file and never follows a link at the
  // path (a link there is an existing name too).
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return fail(fmt::format("{}: {}", shown, os_error(errno)));

  // A default access list on the folder hands entries to new files; they go
  // before a single key byte is written.
  if (auto restricted = restrict_open_file(fd.get()); !restricted) {
    (void)fd.close();
    ::unlink(path.c_str());
    return fail(restricted.error().context(fmt::format("cannot make {} private", shown)));
  }

  auto keypair = crypto::Keypair::generate();
  std::string text = keypair_json(keypair);
  auto written = write_all(fd.get(), text);
  crypto::wipe(bytes_of(text));
  if (!written) return fail(written.error().context(fmt::format("cannot write {}", shown)));
  if (::fsync(fd.get()) != 0) return fail(fmt::format("cannot flush {}: {}", shown, os_error(errno)));
  if (auto closed = fd.close(); !closed) return fail(closed.error().context(fmt::format("cannot write {}", shown)));

  // The new name must survive a crash as well as the bytes: a wallet that is
  // funded and then lost with its folder entry is money gone.
  auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return fail(fmt::format("cannot flush the folder of {}: {}", shown, os_error(errno)));
  }
  return keypair;
}

}  // namespace tolvane_core::trade
