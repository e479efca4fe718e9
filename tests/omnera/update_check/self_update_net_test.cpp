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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "omnera/self_update.hpp"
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

// The programs append to the marker file rather than overwrite it, so its content shows both which
// version ran and how often.
const std::string OLD_PROGRAM = "#!/bin/sh\necho old >> \"$UPDATE_TEST_MARKER\"\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho new >> \"$UPDATE_TEST_MARKER\"\n";
// A new version that keeps running: it notes its process id, then waits.
const std::string LASTING_PROGRAM =
    "#!/bin/sh\necho $$ > \"$UPDATE_TEST_MARKER.pid\"\necho new >> \"$UPDATE_TEST_MARKER\"\nexec sleep 60\n";
// Signed new versions that cannot run.
const std::string NO_INTERPRETER = "#!/nonexistent/interpreter\n";
// This one does start and then ends with 3, whereas the missing interpreter above stops its
// program from being executed at all. The two lead to different recorded reasons.
const std::string STOPS_AT_ONCE = "#!/bin/sh\nexit 3\n";

// Keeps two folders apart: files holds the certificate, marker and record, while install_folder
// starts with nothing but the executable, so any leftover of an attempt shows up in its listing.
// The usual flow is install(), then let_the_helper_finish(), then a look at the marker and the
// record.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The files must exist before the server is built from them and before the client reads
    // SSL_CERT_FILE to decide whom to trust.
    write_certificate(files / "cert.pem", files / "key.pem");
    ::setenv("SSL_CERT_FILE", (files / "cert.pem").c_str(), 1);
    ::setenv("UPDATE_TEST_MARKER", (files / "marker").c_str(), 1);
    server = std::make_unique<httplib::SSLServer>((files / "cert.pem").c_str(), (files / "key.pem").c_str());
    serve("/dl/Tolvane-0.2.0.AppImage", NEW_PROGRAM);
    serve("/dl/Tolvane-0.2.0.AppImage.sig", key.sign(NEW_PROGRAM));
    serve("/dl/forged.AppImage", NEW_PROGRAM);
    // Signed correctly but with a throwaway key, so only the comparison with the maker's key can
    // refuse it.
    serve("/dl/forged.AppImage.sig", SigningKey().sign(NEW_PROGRAM));
    // No signature is served for this one; asking for it gives a 404.
    serve("/dl/unsigned.AppImage", NEW_PROGRAM);
    for (const auto& [name, body] : {std::pair{"lasting", LASTING_PROGRAM}, std::pair{"no-interpreter", NO_INTERPRETER},
                                     std::pair{"stops", STOPS_AT_ONCE}}) {
      serve(std::string("/dl/") + name + ".AppImage", body);
      serve(std::string("/dl/") + name + ".AppImage.sig", key.sign(body));
    }
    // The two-second wait leaves the folder test time to look while an install is under way, and
    // it far exceeds the 300 ms limit of the timeout test.
    server->Get("/dl/slow.AppImage", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content(NEW_PROGRAM, "application/octet-stream");
    });
    // The system picks a free port, which url() needs, so binding comes before the thread starts.
    // Listening blocks until stop() is called and therefore has a thread of its own.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    ASSERT_TRUE(wait_until([this] { return server->is_running(); }));

    executable = install_folder / "tolvane";
    write_text(executable, OLD_PROGRAM);
    ::chmod(executable.c_str(), 0755);
    // The target trusts the same key that signed the served files; changing one without the other
    // makes the good installs fail.
    options.target = InstallTarget{executable, key.public_hex()};
    // The updates folder is not created here, so the install has to create it before it writes the
    // record.
    options.record = files / "updates" / "tolvane.txt";
    options.wait_limit = 20s;
    // Long enough that a failing version has surely failed within it on a
    // busy machine; a version that keeps running is tested with a short one.
    options.settle_time = 60s;
    stand_in = start_stand_in();
    // The restart helper waits for this process to end before it starts the new version.
    options.wait_for = stand_in;
  }
  void TearDown() override {
    // The check is needed because kill with -1 would signal every process the user may signal. The
    // value is -1 once let_the_helper_finish has ended the child.
    if (stand_in > 0) end_process(stand_in);
    server->stop();
    // Joining works only after stop() has made the listener return, and destroying a thread that
    // was not joined would terminate the test program.
    thread.join();
    ::unsetenv("SSL_CERT_FILE");
  }
  void serve(const std::string& path, std::string body) {
    // The body is captured by value, since the route answers requests long after serve() has
    // returned.
    server->Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // The default digest belongs to NEW_PROGRAM. An offer for other content must pass its own
  // digest, or it fails there before reaching the step under test; the forged and unsigned files
  // share the content and so get past the digest.
  UpdateInfo offer(const std::string& path, std::string digest = sha256_hex(NEW_PROGRAM)) const {
    return UpdateInfo{"0.2.0", "v0.2.0", url(path) + "?src=updater", std::move(digest)};
  }
  std::expected<void, std::string> install(const UpdateInfo& info) {
    // Cleared first, so stages describes the latest attempt only.
    stages.clear();
    return self_update(info, &app, options, [this](InstallProgress p) { stages.push_back(p); });
  }
  // Runs the helper's part: the running application ends, and the helper
  // is done once the private folder beside the executable has gone.
  ::testing::AssertionResult let_the_helper_finish() {
    end_process(stand_in);
    // Marks the child as gone, so that neither TearDown nor the next pass of a loop signals a
    // process id that may have been reused.
    stand_in = -1;
    if (wait_until([&] { return install_folder_entries() == std::vector<std::string>{"tolvane"}; }, 30s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the helper left its folder";
  }
  // Nothing of an attempt stays beside the executable.
  std::vector<std::string> install_folder_entries() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so callers sort the names or accept either order when there
    // is more than one.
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
  std::thread thread;
  std::filesystem::path executable;
  SelfUpdateOptions options;
  pid_t stand_in = -1;
  std::vector<InstallProgress> stages;
};

TEST_F(SelfUpdate, ReplacesTheCopyAndRestartsIt) {
  // Started from a terminal that another program's AppImage opened, the
  // inherited APPIMAGE names that program's image: it is not this copy.
  const auto other = files / "Other.AppImage";
  write_text(other, "another program");
  const auto self_link = files / "self";
  std::filesystem::create_symlink(executable, self_link);
  // Only the root filesystem is mounted in this table, so nothing backs the inherited APPIMAGE,
  // and the program behind the link is the copy.
  write_text(files / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  ::setenv("APPIMAGE", other.c_str(), 1);
  ::setenv("APPDIR", "/tmp/.mount_OtherX", 1);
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
  // Counted from the back, because the number of download reports in between depends on how the
  // data arrives.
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
  // A single line shows that the new version was started exactly once.
  EXPECT_EQ(read_text(files / "marker"), "new\n");
  EXPECT_EQ(read_text(other), "another program");
  // It started cleanly, so the helper noted nothing; the next start of the
  // new version finds no failure and removes the record.
  EXPECT_EQ(read_text(*options.record), "0.2.0-/../../x\n");
  // The recorded text reads as version 0.2.0, equal to the running one, so the update counts as
  // done.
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
  // Both files carry a good digest and signature, so they are installed and fail only when
  // started: one cannot be executed and is reported as 127, the other exits with 3.
  const Case cases[] = {
      {"/dl/no-interpreter.AppImage", NO_INTERPRETER, "the new version couldn't be started (code 127)"},
      {"/dl/stops.AppImage", STOPS_AT_ONCE, "the new version stopped with code 3"},
  };
  for (const auto& c : cases) {
    if (stand_in < 0) options.wait_for = stand_in = start_stand_in();
    // Removes the line left by the previous pass, so that the "old" awaited below belongs to this
    // one.
    std::filesystem::remove(files / "marker");
    auto done = install(offer(c.path, sha256_hex(c.body)));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(let_the_helper_finish()) << c.path;
    EXPECT_EQ(read_text(executable), OLD_PROGRAM) << c.path;
    // The old version is started again, and its start shows why, once.
    ASSERT_TRUE(wait_until([&] { return read_text(files / "marker") == "old\n"; })) << c.path;
    // The running 0.1.48 is older than the recorded 0.2.0, so the record counts as a failure.
    // Reading it also removes it, which is why the second call finds nothing.
    EXPECT_EQ(take_update_failure(*options.record, "0.1.48"), c.reason);
    EXPECT_EQ(take_update_failure(*options.record, "0.1.48"), std::nullopt);
  }
}

TEST_F(SelfUpdate, StaleFoldersOfEndedInstallsGo) {
  const auto folder = [&](const std::string& name) { return install_folder / name; };
  const auto outside = files / "outside";
  std::filesystem::create_directories(outside);
  write_text(outside / "keep", "kept");
  // A folder qualifies by this program's prefix followed by six characters, so "abc" is too short
  // and the ".other" prefix belongs to another program. Of these five only Ab12Cd may go at first:
  // "locked" and "theirs" have fitting names but are kept for their lock and their owner.
  for (const std::string name : {".tolvane-update-Ab12Cd", ".tolvane-update-locked", ".tolvane-update-abc",
                                 ".other-update-Ab12Cd", ".tolvane-update-theirs"}) {
    std::filesystem::create_directories(folder(name) / "inner");
    write_text(folder(name) / "inner" / "Tolvane.AppImage", "partial");
  }
  // A link with a fitting name to a folder elsewhere; following it would delete the file kept
  // outside.
  std::filesystem::create_directory_symlink(outside, folder(".tolvane-update-link00"));
  write_text(folder(".tolvane-update-file00"), "a file");
  // One a live install holds.
  const int held = ::open(folder(".tolvane-update-locked").c_str(), O_RDONLY | O_DIRECTORY);
  // The lock belongs to this open descriptor, so another open of the same folder meets it even
  // within this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const bool as_root = ::geteuid() == 0;
  // Only root can give a folder to another user, so without root this case is dropped from both
  // the setup and the expected list.
  if (as_root) ASSERT_EQ(::chown(folder(".tolvane-update-theirs").c_str(), 65534, 65534), 0);
  else std::filesystem::remove_all(folder(".tolvane-update-theirs"));

  EXPECT_EQ(remove_stale_update_folders(executable), 1u);
  std::vector<std::string> left = install_folder_entries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".other-update-Ab12Cd", ".tolvane-update-abc", ".tolvane-update-file00",
                                       ".tolvane-update-link00", ".tolvane-update-locked", "tolvane"};
  // Position 5 keeps the list sorted: "theirs" comes after "locked" and before the executable's
  // own name.
  if (as_root) expected.insert(expected.begin() + 5, ".tolvane-update-theirs");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_text(outside / "keep"), "kept");
  ::close(held);
  // Closing the descriptor released the lock, so the folder is now an ordinary leftover.
  EXPECT_EQ(remove_stale_update_folders(executable), 1u);  // no longer held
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
  // The first non-blank line is the version and the next one the reason, both trimmed, also of
  // carriage returns. A failure is reported only if the running version is older than the recorded
  // one: with 1.2.4 recorded, 1.2.3 reports it, but 1.2.4 and 1.2.5 do not. A version without a
  // reason gives a general message, and an unreadable version gives none.
  const Case cases[] = {
      {"1.2.4\nthe new version stopped with code 5\n", "1.2.3", "the new version stopped with code 5"},
      {"1.2.4\r\nthe new version stopped with code 5\r\n", "1.2.4", std::nullopt},
      {"1.2.4\nthe new version stopped with code 5\n", "1.2.5", std::nullopt},
      {"1.2.4\n", "1.2.3", "the update didn't finish after the app quit"},
      {"\n  \n1.2.4\n\n  reason  \n", "1.2.3", "reason"},
      {"not a version\nreason\n", "1.2.3", std::nullopt},
      {"", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(record, c.content);
    EXPECT_EQ(take_update_failure(record, c.running), c.failure) << c.content;
    // The record goes even when nothing is reported, so neither an old nor an unreadable one is
    // looked at again.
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
