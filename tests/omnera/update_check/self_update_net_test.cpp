// The in-place install end to end: a loopback HTTPS server with a
// certificate made for the test serves the artifacts and their signatures,
// signed with a key made for the test; the copy that gets replaced is a small
// script in a temporary folder, and the "running application" the restart
// helper waits for is a child process the test ends.
// cpp-httplib with TLS: its pkg-config flags define CPPHTTPLIB_OPENSSL_SUPPORT.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "omnera/self_update.hpp"
#include "tests/fakes/unprivileged.hpp"
#include "tests/omnera/temp_folder.hpp"

// POSIX leaves this declaration to the program. The spawned child is given this environment.
extern char** environ;

namespace omnera::update_check {
namespace {

using namespace std::chrono_literals;
using omnera::testing::read_text;
using omnera::testing::TempFolder;
using omnera::testing::write_text;

// Its version, 0.1.48, is lower than the 0.2.0 that offer() announces. The tests pass the same
// text as the running version when they read back a failure.
const AppInfo app{"tolvane", "Tolvane", "0.1.48", "pellinor", nullptr};

// A self-signed certificate for 127.0.0.1, as PEM files the server reads and
// the client is told to trust.
void write_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the first that can carry the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a small clock difference does not make it look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  // The client connects to an IP address, which has to be listed as a subject alternative name;
  // the common name "test" would not match. CA:TRUE lets the certificate serve as its own trusted
  // issuer.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex writes two digits per byte and a terminating zero: 32 bytes need 65 characters,
  // and dropping the zero leaves 64.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(digest, sizeof digest);
}

// Each object makes its own key pair, so a temporary SigningKey acts as a stranger whose
// signatures are well formed but do not match the fixture's key.
struct SigningKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  SigningKey() { crypto_sign_keypair(public_key, secret_key); }
  std::string public_hex() const { return hex(public_key, sizeof public_key); }
  std::string sign(const std::string& bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_key);
    // The signature file is hex text ended by a newline: 64 bytes become 128 digits.
    return hex(signature, sizeof signature) + "\n";
  }
};

// A process standing in for the running application: it lives until killed.
pid_t start_stand_in() {
  pid_t pid = -1;
  // posix_spawn takes pointers to non-const characters, so the arguments live in strings that
  // outlast the call.
  std::string sleep_program = "/bin/sleep", seconds = "60";
  char* argv[] = {sleep_program.data(), seconds.data(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Reaping the child matters as much as killing it: until waitpid collects it, its process id still
// exists, and something waiting for that process could think it alive.
void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Asks before it sleeps, so a condition that already holds costs no delay. The steady clock keeps
// the limit unaffected by changes to the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string OLD_PROGRAM = "#!/bin/sh\necho old >> \"$UPDATE_TEST_MARKER\"\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho new >> \"$UPDATE_TEST_MARKER\"\n";
// A new version that keeps running: it notes its process id, then waits.
const std::string LASTING_PROGRAM =
    "#!/bin/sh\necho $$ > \"$UPDATE_TEST_MARKER.pid\"\necho new >> \"$UPDATE_TEST_MARKER\"\nexec sleep 60\n";
// Signed new versions that cannot run.
const std::string NO_INTERPRETER = "#!/nonexistent/interpreter\n";
const std::string STOPS_AT_ONCE = "#!/bin/sh\nexit 3\n";
const std::string CRASHES = "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n";

// When this process is root: `path` and all under it become the user the
// unprivileged checks run as.
void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(path.c_str(), fakes::NOBODY, fakes::NOBODY), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), fakes::NOBODY, fakes::NOBODY), 0) << entry.path();
  }
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    write_certificate(files / "cert.pem", files / "key.pem");
    ::setenv("SSL_CERT_FILE", (files / "cert.pem").c_str(), 1);
    ::setenv("UPDATE_TEST_MARKER", (files / "marker").c_str(), 1);
    server = std::make_unique<httplib::SSLServer>((files / "cert.pem").c_str(), (files / "key.pem").c_str());
    serve("/dl/Tolvane-0.2.0.AppImage", NEW_PROGRAM);
    serve("/dl/Tolvane-0.2.0.AppImage.sig", key.sign(NEW_PROGRAM));
    serve("/dl/forged.AppImage", NEW_PROGRAM);
    serve("/dl/forged.AppImage.sig", SigningKey().sign(NEW_PROGRAM));
    serve("/dl/unsigned.AppImage", NEW_PROGRAM);
    for (const auto& [name, body] : {std::pair{"lasting", LASTING_PROGRAM}, std::pair{"no-interpreter", NO_INTERPRETER},
                                     std::pair{"stops", STOPS_AT_ONCE}, std::pair{"crashes", CRASHES}}) {
      serve(std::string("/dl/") + name + ".AppImage", body);
      serve(std::string("/dl/") + name + ".AppImage.sig", key.sign(body));
    }
    server->Get("/dl/slow.AppImage", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content(NEW_PROGRAM, "application/octet-stream");
    });
    // Bound and listening here; the answers come from a process of its own.
    // This one stays free of threads, so that a check forked from it (as
    // another user) never inherits a lock, the allocator's say, that a
    // server thread held at that moment.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    server_process = ::fork();
    ASSERT_GE(server_process, 0);
    if (server_process == 0) {
      server->listen_after_bind();
      ::_exit(0);
    }

    executable = install_folder / "tolvane";
    write_text(executable, OLD_PROGRAM);
    ::chmod(executable.c_str(), 0755);
    options.target = InstallTarget{executable, key.public_hex()};
    options.record = files / "updates" / "tolvane.txt";
    options.wait_limit = 20s;
    // Long enough that a failing version has surely failed within it on a
    // busy machine; a version that keeps running is tested with a short one.
    options.settle_time = 60s;
    stand_in = start_stand_in();
    options.wait_for = stand_in;
  }
  void TearDown() override {
    if (stand_in > 0) end_process(stand_in);
    if (server_process > 0) {
      ::kill(server_process, SIGKILL);
      ::waitpid(server_process, nullptr, 0);
    }
    ::unsetenv("SSL_CERT_FILE");
  }
  void serve(const std::string& path, std::string body) {
    server->Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  UpdateInfo offer(const std::string& path, std::string digest = sha256_hex(NEW_PROGRAM)) const {
    return UpdateInfo{"0.2.0", "v0.2.0", url(path) + "?src=updater", std::move(digest)};
  }
  std::expected<void, std::string> install(const UpdateInfo& info) {
    stages.clear();
    return self_update(info, &app, options, [this](InstallProgress p) { stages.push_back(p); });
  }
  // Runs the helper's part: the running application ends, and the helper
  // is done once the private folder beside the executable has gone.
  ::testing::AssertionResult let_the_helper_finish() {
    end_process(stand_in);
    stand_in = -1;
    if (wait_until([&] { return install_folder_entries() == std::vector<std::string>{"tolvane"}; }, 30s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the helper left its folder";
  }
  // The private folder an install left beside the executable.
  std::filesystem::path private_folder() const {
    for (const auto& name : install_folder_entries()) {
      if (name != "tolvane") return install_folder / name;
    }
    return {};
  }
  // The install runs as a user without root's rights, whose the copy, its
  // folder and the test's files are; so does the helper it starts.
  std::string install_as_unprivileged(const UpdateInfo& info) {
    give_to_unprivileged(install_folder.path());
    give_to_unprivileged(files.path());
    return fakes::as_unprivileged([&]() -> std::string {
      auto done = install(info);
      return done ? "installed" : done.error();
    });
  }
  // The start of a version after an install: it clears the stale folders
  // and takes the record, as that user.
  std::string start_as_unprivileged(std::string_view version) {
    return fakes::as_unprivileged([&]() -> std::string {
      const std::size_t removed = remove_stale_update_folders(executable);
      return fmt::format("{} removed; {}", removed, take_update_failure(*options.record, version).value_or("nothing"));
    });
  }
  // Nothing of an attempt stays beside the executable.
  std::vector<std::string> install_folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempFolder files;
  TempFolder install_folder;
  SigningKey key;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  pid_t server_process = -1;
  std::filesystem::path executable;
  SelfUpdateOptions options;
  pid_t stand_in = -1;
  std::vector<InstallProgress> stages;
};

TEST_F(SelfUpdate, ReplacesTheCopyAndRestartsIt) {
  // Started from a terminal that another program's AppImage opened, the
  // inherited APPIMAGE and APPDIR name that program's image, mounted at its
  // folder: it is not this copy, which lies outside that folder.
  const auto other = files / "Other.AppImage";
  write_text(other, "another program");
  const auto other_mount = files / ".mount_OtherX";
  std::filesystem::create_directories(other_mount / "usr" / "bin");
  const auto self_link = files / "self";
  std::filesystem::create_symlink(executable, self_link);
  write_text(files / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                  "40 22 0:52 / " + other_mount.string() +
                                      " ro,nosuid,nodev,relatime shared:23 - fuse.Other.AppImage " + other.string() +
                                      " ro,user_id=1000,group_id=1000\n");
  ::setenv("APPIMAGE", other.c_str(), 1);
  ::setenv("APPDIR", other_mount.c_str(), 1);
  auto copy = this_copy(self_link, files / "mountinfo");
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_TRUE(copy);
  options.target.executable = copy->executable;
  ASSERT_EQ(options.target.executable, executable);

  ASSERT_TRUE(can_install_in_place(offer("/dl/Tolvane-0.2.0.AppImage"), options.target));
  // The version text names no folder: a manifest's "0.2.0-/../../x" stays text.
  UpdateInfo info = offer("/dl/Tolvane-0.2.0.AppImage");
  info.version = "0.2.0-/../../x";
  auto done = install(info);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(executable), NEW_PROGRAM);
  EXPECT_EQ(std::filesystem::status(executable).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_EQ(read_text(*options.record), "0.2.0-/../../x\n");
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), InstallProgress::downloading(0));
  EXPECT_EQ(stages[stages.size() - 3], InstallProgress::downloading(NEW_PROGRAM.size()));
  EXPECT_EQ(stages[stages.size() - 2], InstallProgress::checking());
  EXPECT_EQ(stages.back(), InstallProgress::installing());
  // Until the new version has run, the old file is kept beside it.
  const std::vector<std::string> entries = install_folder_entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string kept_in = entries[0] == "tolvane" ? entries[1] : entries[0];
  EXPECT_TRUE(kept_in.starts_with(".tolvane-update-")) << kept_in;
  EXPECT_EQ(read_text(install_folder / kept_in / "previous"), OLD_PROGRAM);
  EXPECT_EQ(remove_stale_update_folders(executable), 0u);  // the helper holds it

  // The new version starts only once the running application has ended.
  EXPECT_FALSE(std::filesystem::exists(files / "marker"));
  ASSERT_TRUE(let_the_helper_finish());
  EXPECT_EQ(read_text(files / "marker"), "new\n");
  EXPECT_EQ(read_text(other), "another program");
  // It started cleanly, so the helper noted nothing; the next start of the
  // new version finds no failure and removes the record.
  EXPECT_EQ(read_text(*options.record), "0.2.0-/../../x\n");
  EXPECT_EQ(take_update_failure(*options.record, "0.2.0"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*options.record));
}

TEST_F(SelfUpdate, AVersionStillRunningAfterTheSettleTimeStays) {
  // The program sleeps for 60 seconds, far beyond this settle time, so the helper has to finish
  // while it is still running.
  options.settle_time = 300ms;
  auto done = install(offer("/dl/lasting.AppImage", sha256_hex(LASTING_PROGRAM)));
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(let_the_helper_finish());
  EXPECT_EQ(read_text(executable), LASTING_PROGRAM);
  // The marker comes from the new program itself, so it is waited for rather than read at once.
  // The process id is written before it and is there once the marker is.
  ASSERT_TRUE(wait_until([&] { return read_text(files / "marker") == "new\n"; }));
  EXPECT_EQ(read_text(*options.record), "0.2.0\n");  // nothing noted
  // The script ends in exec, which keeps the process id, so the id it noted is that of the sleep.
  // The check that it exceeds 1 keeps a bad value from signalling a process group or the init
  // process.
  const pid_t lasting = std::stoi(read_text(files / "marker.pid"));
  ASSERT_GT(lasting, 1);
  ::kill(lasting, SIGTERM);
}

TEST_F(SelfUpdate, ANewVersionThatCannotRunGivesWayToTheOldOne) {
  struct Case {
    std::string path;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"/dl/no-interpreter.AppImage", NO_INTERPRETER, "the new version couldn't be started (code 127)"},
      {"/dl/stops.AppImage", STOPS_AT_ONCE, "the new version stopped with code 3"},
      {"/dl/crashes.AppImage", CRASHES, "the new version crashed (signal 11)"},
  };
  for (const auto& c : cases) {
    if (stand_in < 0) options.wait_for = stand_in = start_stand_in();
    std::filesystem::remove(files / "marker");
    auto done = install(offer(c.path, sha256_hex(c.body)));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(let_the_helper_finish()) << c.path;
    EXPECT_EQ(read_text(executable), OLD_PROGRAM) << c.path;
    // The old version is started again, and its start shows why, once.
    ASSERT_TRUE(wait_until([&] { return read_text(files / "marker") == "old\n"; })) << c.path;
    EXPECT_EQ(take_update_failure(*options.record, "0.1.48"), c.reason);
    EXPECT_EQ(take_update_failure(*options.record, "0.1.48"), std::nullopt);
  }
}

TEST_F(SelfUpdate, QuittingTheNewVersionIsNotAFailedStart) {
  // Closed, interrupted or its session ended within the settle time.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (stand_in < 0) options.wait_for = stand_in = start_stand_in();
    std::filesystem::remove(files / "marker");
    std::filesystem::remove(files / "marker.pid");
    auto done = install(offer("/dl/lasting.AppImage", sha256_hex(LASTING_PROGRAM)));
    ASSERT_TRUE(done) << done.error();
    end_process(stand_in);
    stand_in = -1;
    // It has started: its lines are written, after its process id.
    ASSERT_TRUE(wait_until([&] { return read_text(files / "marker") == "new\n"; }, 30s)) << signal;
    const pid_t started = std::stoi(read_text(files / "marker.pid"));
    ASSERT_GT(started, 1);
    ASSERT_EQ(::kill(started, signal), 0);
    ASSERT_TRUE(wait_until([&] { return install_folder_entries() == std::vector<std::string>{"tolvane"}; }, 30s))
        << signal;
    EXPECT_EQ(read_text(executable), LASTING_PROGRAM) << signal;
    EXPECT_EQ(read_text(files / "marker"), "new\n") << signal;  // the old version was not started again
    EXPECT_EQ(read_text(*options.record), "0.2.0\n") << signal;  // nothing noted
  }
}

// The old version cannot be put back where it was: the folder beside the
// copy can no longer be written to.
TEST_F(SelfUpdate, AnOldVersionTheHelperCannotPutBackStaysWhereTheRecordSays) {
  ASSERT_EQ(install_as_unprivileged(offer("/dl/stops.AppImage", sha256_hex(STOPS_AT_ONCE))), "installed");
  const std::filesystem::path folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ::chmod(install_folder.path().c_str(), 0555);
  end_process(stand_in);
  stand_in = -1;
  // The helper is done once it lets go of the folder.
  EXPECT_TRUE(wait_until([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 30s));
  ::close(lock);
  ::chmod(install_folder.path().c_str(), 0755);
  EXPECT_EQ(read_text(executable), STOPS_AT_ONCE);
  const std::filesystem::path kept = folder / "previous";
  EXPECT_EQ(start_as_unprivileged("0.2.0"), "0 removed; the new version stopped with code 3 and the old version "
                                            "couldn't be put back: it is in " + kept.string());
  EXPECT_EQ(read_text(kept), OLD_PROGRAM);
  EXPECT_EQ(start_as_unprivileged("0.2.0"), "0 removed; nothing");  // shown once
  EXPECT_EQ(read_text(kept), OLD_PROGRAM);
}

TEST_F(SelfUpdate, AnOldVersionTheInstallCannotPutBackStaysWhereTheMessageSays) {
  // The helper is gone before it is let go, and the folder beside the copy
  // can no longer be written to.
  options.before_go = [&](pid_t helper) {
    ::kill(helper, SIGKILL);
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(helper), &ended, WEXITED | WNOWAIT);
    ::chmod(install_folder.path().c_str(), 0555);
  };
  const std::string message = install_as_unprivileged(offer("/dl/Tolvane-0.2.0.AppImage"));
  ::chmod(install_folder.path().c_str(), 0755);
  const std::string start = "couldn't start the install (Broken pipe) nor put the old version back (Permission "
                            "denied); it is in ";
  ASSERT_TRUE(message.starts_with(start)) << message;
  const std::filesystem::path kept = message.substr(start.size());
  EXPECT_EQ(kept, private_folder() / "previous");
  EXPECT_EQ(read_text(executable), NEW_PROGRAM);
  EXPECT_EQ(start_as_unprivileged("0.2.0"), "0 removed; nothing");
  EXPECT_EQ(read_text(kept), OLD_PROGRAM);
}

TEST_F(SelfUpdate, StaleFoldersOfEndedInstallsGo) {
  const auto folder = [&](const std::string& name) { return install_folder / name; };
  const auto outside = files / "outside";
  std::filesystem::create_directories(outside);
  write_text(outside / "keep", "kept");
  for (const std::string name : {".tolvane-update-Ab12Cd", ".tolvane-update-locked", ".tolvane-update-abc",
                                 ".other-update-Ab12Cd", ".tolvane-update-theirs"}) {
    std::filesystem::create_directories(folder(name) / "inner");
    write_text(folder(name) / "inner" / "Tolvane.AppImage", "partial");
  }
  std::filesystem::create_directory_symlink(outside, folder(".tolvane-update-link00"));
  // A link inside is removed, not followed.
  std::filesystem::create_directory_symlink(outside, folder(".tolvane-update-Ab12Cd") / "inner" / "outside");
  write_text(folder(".tolvane-update-file00"), "a file");
  // An old version that was not put back stays; one that is the installed
  // file under a second name (the install ended before replacing it) goes.
  write_text(folder(".tolvane-update-Kept01") / "previous", OLD_PROGRAM);
  std::filesystem::create_directories(folder(".tolvane-update-Same01"));
  std::filesystem::create_hard_link(executable, folder(".tolvane-update-Same01") / "previous");
  // The cleaner runs as a user without root's rights, whose the copy and its
  // folder are. The folder of another owner (root's, when the test runs as
  // root) is open to all, so that only the ownership check keeps it; a user
  // other than root cannot make one.
  const bool as_root = ::geteuid() == 0;
  give_to_unprivileged(install_folder.path());
  if (as_root) {
    ::lchown(folder(".tolvane-update-theirs").c_str(), 0, 0);
    std::filesystem::permissions(folder(".tolvane-update-theirs"), std::filesystem::perms::all);
    std::filesystem::permissions(folder(".tolvane-update-theirs") / "inner", std::filesystem::perms::all);
  } else {
    std::filesystem::remove_all(folder(".tolvane-update-theirs"));
  }
  // One a live install holds.
  const int held = ::open(folder(".tolvane-update-locked").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto clean = [&] {
    return fakes::as_unprivileged([&] { return std::to_string(remove_stale_update_folders(executable)); });
  };

  EXPECT_EQ(clean(), "2");
  std::vector<std::string> left = install_folder_entries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".other-update-Ab12Cd", ".tolvane-update-Kept01", ".tolvane-update-abc",
                                       ".tolvane-update-file00", ".tolvane-update-link00", ".tolvane-update-locked",
                                       "tolvane"};
  if (as_root) expected.insert(expected.begin() + 6, ".tolvane-update-theirs");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_text(outside / "keep"), "kept");
  EXPECT_EQ(read_text(folder(".tolvane-update-Kept01") / "previous"), OLD_PROGRAM);
  EXPECT_EQ(read_text(executable), OLD_PROGRAM);
  ::close(held);
  EXPECT_EQ(clean(), "1");  // no longer held
  EXPECT_FALSE(std::filesystem::exists(folder(".tolvane-update-locked")));
}

TEST_F(SelfUpdate, TheFolderOfAnInstallUnderWayIsNotStale) {
  // The install blocks until it ends, so it runs on a thread of its own while this one inspects
  // the folder.
  std::thread attempt([&] { install(offer("/dl/slow.AppImage")); });
  // The download has begun in the private folder.
  std::filesystem::path partial;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& name : install_folder_entries()) {
      // The download keeps the file name from its address, so finding that name inside a subfolder
      // shows both that the private folder exists and that the transfer has begun.
      if (std::filesystem::exists(install_folder / name / "slow.AppImage")) partial = install_folder / name;
    }
    return !partial.empty();
  }));
  EXPECT_EQ(remove_stale_update_folders(executable), 0u);
  EXPECT_TRUE(std::filesystem::exists(partial));
  attempt.join();
  // No signature is served for the slow file, so the attempt ends in failure, and its own cleanup
  // has to leave just the executable.
  EXPECT_EQ(install_folder_entries(), std::vector<std::string>{"tolvane"});
}

TEST_F(SelfUpdate, FailuresLeaveTheCopyUntouched) {
  struct Case {
    UpdateInfo offer;
    std::string message;  // the start of the banner's text
  };
  // The cases stop at different steps: the digest, the signature, the transfer, the address and
  // the kind of file. Messages are compared by their start only, because transfer errors go on
  // after the status code.
  const Case cases[] = {
      {offer("/dl/Tolvane-0.2.0.AppImage", sha256_hex("something else")),
       "the download doesn't match the published digest"},
      {offer("/dl/Tolvane-0.2.0.AppImage", ""), "the download doesn't match the published digest"},
      {offer("/dl/forged.AppImage"), "the new version isn't signed by its maker"},
      {offer("/dl/unsigned.AppImage"), "couldn't get the signature of the download (the requested URL returned error: 404"},
      {offer("/dl/missing.AppImage"), "the download failed (the requested URL returned error: 404"},
      {UpdateInfo{"0.2.0", "", "http://example.com/dl/Tolvane-0.2.0.AppImage", sha256_hex(NEW_PROGRAM)},
       "the download address isn't a safe https address"},
      {UpdateInfo{"0.2.0", "", "http://127.0.0.1:" + std::to_string(port) + "/dl/Tolvane-0.2.0.AppImage",
                  sha256_hex(NEW_PROGRAM)},
       "the download address isn't a safe https address"},
      {UpdateInfo{"0.2.0", "", url("/dl/Tolvane|0.2.0.AppImage"), sha256_hex(NEW_PROGRAM)},
       "the download address isn't a safe https address"},
      {offer("/dl/tolvane_0.2.0_amd64.deb"), "this copy can't update itself"},
  };
  for (const auto& c : cases) {
    auto done = install(c.offer);
    ASSERT_FALSE(done) << c.offer.url;
    EXPECT_TRUE(done.error().starts_with(c.message)) << done.error();
    EXPECT_EQ(read_text(executable), OLD_PROGRAM) << c.offer.url;
    // Besides the untouched program, no private folder and no record may remain, since a record
    // would be reported as a failed update at the next start.
    EXPECT_EQ(install_folder_entries(), std::vector<std::string>{"tolvane"}) << c.offer.url;
    EXPECT_FALSE(std::filesystem::exists(*options.record)) << c.offer.url;
  }
  ASSERT_TRUE(install(offer("/dl/Tolvane-0.2.0.AppImage")));  // the failed attempts left nothing in the way
  EXPECT_EQ(read_text(executable), NEW_PROGRAM);
}

TEST_F(SelfUpdate, DownloadHasATimeLimit) {
  // The server answers only after two seconds, so the limit is certain to run out first.
  options.download_timeout = 300ms;
  auto done = install(offer("/dl/slow.AppImage"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("the download failed (")) << done.error();
  EXPECT_NE(done.error().find("operation timed out"), std::string::npos) << done.error();
  EXPECT_EQ(read_text(executable), OLD_PROGRAM);
  EXPECT_EQ(install_folder_entries(), std::vector<std::string>{"tolvane"});
}

TEST_F(SelfUpdate, WithoutTheMakersKeyNothingIsInstalled) {
  // The offer is one that installs with the key in place, so the refusal comes from the missing
  // key alone.
  options.target.public_key.clear();
  EXPECT_FALSE(can_install_in_place(offer("/dl/Tolvane-0.2.0.AppImage"), options.target));
  EXPECT_EQ(install(offer("/dl/Tolvane-0.2.0.AppImage")).error(), "this copy can't update itself");
  EXPECT_EQ(read_text(executable), OLD_PROGRAM);
}

template <class T>
void run_on(boost::asio::io_context& context, boost::asio::awaitable<T> op) {
  // Tells a finished operation from one cut off when run_for gives up after 20 seconds. An
  // exception from the operation is rethrown in the completion handler and leaves through run_for,
  // so it cannot pass for success.
  bool finished = false;
  boost::asio::co_spawn(context, std::move(op), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  context.run_for(20s);
  ASSERT_TRUE(finished);
}

TEST_F(SelfUpdate, RunInstallReportsProgressThenQuitsOrFails) {
  std::vector<std::optional<InstallProgress>> shown;
  std::vector<std::string> failures;
  int quits = 0;
  // Each start gets a fresh context, while the callbacks add to the shared lists, so the two runs
  // can be compared.
  auto start = [&](UpdateInfo info) {
    boost::asio::io_context context;
    run_on(context, run_install(std::move(info), &app, options, [&](std::optional<InstallProgress> p) { shown.push_back(p); },
                                [&](std::string text) { failures.push_back(std::move(text)); }, [&] { ++quits; },
                                InstallTiming{10ms}));
  };
  start(offer("/dl/Tolvane-0.2.0.AppImage", sha256_hex("other")));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front(), InstallProgress::downloading(0));
  // An empty progress takes the banner down; it comes last on failure, and quit is not called.
  EXPECT_EQ(shown.back(), std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{"the download doesn't match the published digest"});
  EXPECT_EQ(quits, 0);

  shown.clear();
  start(offer("/dl/Tolvane-0.2.0.AppImage"));
  EXPECT_EQ(quits, 1);
  // Only shown was cleared, so this one entry is the failure of the first run and the second added
  // none.
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_NE(shown.back(), std::nullopt);  // the process ends with the banner still showing the install
  EXPECT_EQ(read_text(executable), NEW_PROGRAM);
}

TEST(UpdateRecord, TakeUpdateFailure) {
  TempFolder dir;
  const auto record = dir.path() / "tolvane.txt";
  struct Case {
    std::string content;
    std::string running;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"1.2.4\nthe new version stopped with code 5\n", "1.2.3", "the new version stopped with code 5"},
      {"1.2.4\r\nthe new version stopped with code 5\r\n", "1.2.4", std::nullopt},
      {"1.2.4\nthe new version stopped with code 5\n", "1.2.5", std::nullopt},
      {"1.2.4\n", "1.2.3", "the update didn't finish after the app quit"},
      {"\n  \n1.2.4\n\n  reason  \n", "1.2.3", "reason"},
      {"not a version\nreason\n", "1.2.3", std::nullopt},
      {"", "1.2.3", std::nullopt},
      // The old version could not be put back: shown whatever version runs.
      {"1.2.4\nthe new version stopped with code 5\n/a b/.t-update-Ab12Cd/previous\n", "1.2.4",
       "the new version stopped with code 5 and the old version couldn't be put back: it is in "
       "/a b/.t-update-Ab12Cd/previous"},
      {"1.2.4\nthe new version stopped with code 5\n/p/previous\n", "1.2.3",
       "the new version stopped with code 5 and the old version couldn't be put back: it is in /p/previous"},
  };
  for (const auto& c : cases) {
    write_text(record, c.content);
    EXPECT_EQ(take_update_failure(record, c.running), c.failure) << c.content;
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_EQ(take_update_failure(record, "1.2.3"), std::nullopt);  // no record
}

TEST(UpdateRecord, SignatureAddress) {
  // The suffix belongs to the path, so it goes in front of the query; appended to the whole
  // address it would become part of the src value.
  EXPECT_EQ(signature_url("https://d/T.AppImage?src=updater"), "https://d/T.AppImage.sig?src=updater");
  EXPECT_EQ(signature_url("https://d/T.AppImage"), "https://d/T.AppImage.sig");
}

}  // namespace
}  // namespace omnera::update_check
