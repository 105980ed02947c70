// zorvane-relay --init: the files it makes and their modes, what it prints,
// and that it never writes over what a relay may already be using.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/child_process.hpp"
#include "support/product_relay_process.hpp"
#include "support/temp_dir.hpp"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

// Result of one --init run: the child's output plus the pin and invite lines picked out of its
// stdout, left empty when those lines are missing.
struct Made {
  ChildOutput output;
  std::string pin;
  std::string invite;
};

Made init_relay(const std::vector<std::string>& args) {
  // Runs the relay binary first, then scans its stdout line by line. A refused run still returns a
  // Made whose pin and invite are empty.
  Made made{test::run_product_relay(args), {}, {}};
  const std::string& text = made.output.stdout_text;
  for (std::size_t start = 0; start < text.size();) {
    // With no newline left, find returns npos and min clamps it to the text size. For "a\nb" this
    // takes "a" (end 1), then "b" (end 3), and start becomes 4, which ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // 17 is the length of "certificate pin: ", so only the value after that prefix is kept.
    if (line.starts_with("certificate pin: ")) made.pin = line.substr(17);
    if (line.starts_with("zorvane://")) made.invite = line;
    start = end + 1;
  }
  return made;
}

// Gives -1 for a child that ended by a signal, so checks against 0 or 2 fail rather than reading a
// meaningless status.
int exit_code(const ChildOutput& output) { return WIFEXITED(output.exit_status) ? WEXITSTATUS(output.exit_status) : -1; }

mode_t mode_of(const std::string& path) {
  struct stat info {};
  // Masks to permission, setuid, setgid and sticky bits. A missing file reads as mode 0 and shows
  // up as a mismatch rather than an error.
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

gid_t group_of(const std::string& path) {
  struct stat info {};
  // A failed stat gives gid_t(-1), which no real group in these tests matches.
  return ::stat(path.c_str(), &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
}

// Output of a shell pipeline of the openssl tool.
std::string openssl(const std::string& pipeline) {
  const ChildOutput out = run_program("sh", {"-c", pipeline});
  // The raw wait status is 0 only for a normal exit with code 0. The shell reports only the last
  // command of a pipeline, so an earlier stage can fail unnoticed. EXPECT rather than ASSERT still
  // returns whatever was printed.
  EXPECT_EQ(out.exit_status, 0) << pipeline << ": " << out.stderr_text;
  return out.stdout_text;
}

// Every file in `folder` with its bytes, mode and modification time: what
// "nothing changed" means.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    // Content, mode and nanosecond mtime go into one value, so rewriting identical bytes still
    // counts as a change. Map equality also catches files that were added or removed.
    files[entry.path().filename()] = test::read_file(entry.path()) + "|" + std::to_string(info.st_mode) + "|" +
                                     std::to_string(info.st_mtim.tv_sec) + "." +
                                     std::to_string(info.st_mtim.tv_nsec);
  }
  return files;
}

// A group this process may give files to.
std::string usable_group() {
  // Root may give files to any group, so it uses a group it does not belong to. Any other user can
  // only give files to its own group. Returns an empty name when the lookup fails.
  const group* found = ::getuid() == 0 ? ::getgrnam("nogroup") : ::getgrgid(::getgid());
  return found != nullptr ? found->gr_name : "";
}

TEST(RelayInit, AFreshFolderGetsEverythingARelayNeeds) {
  const test::TempDir dir;
  // Neither directory exists yet, so --init must create the folder and its parent.
  const std::string folder = dir.file("made/here");  // made, parents too
  const Made made = init_relay({"--init", folder, "--public", "relay.example.net:8443"});
  ASSERT_EQ(exit_code(made.output), 0) << made.output.stderr_text;

  EXPECT_EQ(mode_of(folder + "/cert.pem"), 0644u);
  EXPECT_EQ(mode_of(folder + "/key.pem"), 0600u);
  EXPECT_EQ(mode_of(folder + "/tokens"), 0600u);
  EXPECT_EQ(mode_of(folder + "/relay.conf"), 0644u);

  const std::string token_line = test::read_file(folder + "/tokens");
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 base64url characters without padding.
  ASSERT_EQ(token_line.size(), 44u) << "43 base64url characters for 32 bytes, and a line feed";
  const std::string token = token_line.substr(0, 43);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // The pin is the SHA-256 of the certificate's public key in DER form. substr(0, 64) drops the "
  // -" that sha256sum prints after the hex digest.
  const std::string digest =
      openssl("openssl x509 -in " + folder + "/cert.pem -pubkey -noout | openssl pkey -pubin -outform der | sha256sum");
  EXPECT_EQ(made.pin, "sha256:" + digest.substr(0, 64));
  EXPECT_EQ(made.invite, "zorvane://relay.example.net:8443?pin=" + made.pin + "&token=" + token);
  EXPECT_NE(openssl("openssl x509 -in " + folder + "/cert.pem -noout -text").find("ASN1 OID: prime256v1"),
            std::string::npos);

  const std::string config = test::read_file(folder + "/relay.conf");
  // Each setting must stand as a whole line with a line before it, not merely as a substring of
  // some longer line.
  for (const std::string& line : {std::string("listen = 0.0.0.0:8443"), "cert = " + folder + "/cert.pem",
                                 "key = " + folder + "/key.pem", "tokens = " + folder + "/tokens"})
    EXPECT_NE(config.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << config;

  // The relay's own check takes what was made, and names the same pin.
  const ChildOutput checked = test::run_product_relay({"--config", folder + "/relay.conf", "--check"});
  // Exact match: the check prints nothing else, and its pin equals the one --init printed.
  EXPECT_EQ(checked.stdout_text, "configuration ok\ncertificate pin: " + made.pin + "\n") << checked.stderr_text;
}

TEST(RelayInit, TheCertificateNamesTheHostAsItIsReached) {
  const struct {
    std::string reached_at, alternative_name, listen, invite_start;
  } cases[] = {
      {"relay.example.net:443", "DNS:relay.example.net", "0.0.0.0:443", "zorvane://relay.example.net:443?pin="},
      {"192.0.2.7:9443", "IP Address:192.0.2.7", "0.0.0.0:9443", "zorvane://192.0.2.7:9443?pin="},
      {"[2001:db8::1]:9000", "IP Address:2001:DB8:0:0:0:0:0:1", "[::]:9000", "zorvane://[2001:db8::1]:9000?pin="},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, since --init into a folder that already holds its files is refused.
    const test::TempDir dir;
    const Made made = init_relay({"--init", dir.path, "--public", c.reached_at});
    ASSERT_EQ(exit_code(made.output), 0) << c.reached_at << ": " << made.output.stderr_text;
    EXPECT_NE(openssl("openssl x509 -in " + dir.file("cert.pem") + " -noout -ext subjectAltName")
                  .find(c.alternative_name),
              std::string::npos)
        << c.reached_at;
    EXPECT_NE(test::read_file(dir.file("relay.conf")).find("\nlisten = " + c.listen + "\n"), std::string::npos)
        << c.reached_at;
    EXPECT_TRUE(made.invite.starts_with(c.invite_start)) << made.invite;
  }
}

TEST(RelayInit, NothingChangesWhereARelaysFilesAreAlreadyThere) {
  const test::TempDir dir;
  // The first run fills the folder. The second run must exit 2, name cert.pem, print no invite,
  // and leave bytes, modes and mtimes exactly as they were.
  ASSERT_EQ(exit_code(init_relay({"--init", dir.path, "--public", "relay.example.net:443"}).output), 0);
  const auto before = snapshot(dir.path);
  const Made again = init_relay({"--init", dir.path, "--public", "relay.example.net:443"});
  EXPECT_EQ(exit_code(again.output), 2);
  EXPECT_EQ(again.output.stderr_text, "zorvane-relay: " + dir.file("cert.pem") + " is already there; nothing was changed\n");
  EXPECT_TRUE(again.invite.empty());
  EXPECT_EQ(snapshot(dir.path), before) << "no file touched, none left behind";

  // Any one of the three is enough: here a tokens file written by hand, and
  // a config file that names other files.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"tokens", "my-own-token\n"}, {"relay.conf", "cert = /elsewhere/cert.pem\nkey = /elsewhere/key.pem\n"}}) {
    // Each folder holds just one file. A size of 1 afterwards shows --init wrote nothing beside it
    // before refusing.
    const test::TempDir other;
    test::write_file(other.file(name), text);
    const ChildOutput refused = init_relay({"--init", other.path, "--public", "relay.example.net:443"}).output;
    EXPECT_EQ(exit_code(refused), 2) << name;
    EXPECT_NE(refused.stderr_text.find(other.file(name)), std::string::npos) << refused.stderr_text;
    EXPECT_EQ(snapshot(other.path).size(), 1u) << name << ": nothing made beside it";
    EXPECT_EQ(test::read_file(other.file(name)), text);
  }
}

TEST(RelayInit, WithAGroupTheKeyAndTokensAreTheGroupsToRead) {
  const std::string name = usable_group();
  ASSERT_FALSE(name.empty());
  // Resolved here so the group owner of the secret files can be compared by number.
  const gid_t gid = ::getgrnam(name.c_str())->gr_gid;
  const test::TempDir dir;
  const Made made = init_relay({"--init", dir.path, "--public", "relay.example.net:443", "--group", name});
  ASSERT_EQ(exit_code(made.output), 0) << made.output.stderr_text;
  for (const char* secret : {"key.pem", "tokens"}) {
    // With --group, the key and tokens are group-readable (0640) rather than 0600, while the
    // certificate keeps 0644.
    EXPECT_EQ(mode_of(dir.file(secret)), 0640u) << secret;
    EXPECT_EQ(group_of(dir.file(secret)), gid) << secret;
  }
  EXPECT_EQ(mode_of(dir.file("cert.pem")), 0644u);

  const test::TempDir none;
  const ChildOutput refused =
      init_relay({"--init", none.path, "--public", "relay.example.net:443", "--group", "no-such-group-zv"}).output;
  EXPECT_EQ(exit_code(refused), 2);
  EXPECT_EQ(refused.stderr_text, "zorvane-relay: no group named no-such-group-zv (--group)\n");
  // An unknown group is refused before anything is written, so the existing temp folder stays
  // empty.
  EXPECT_TRUE(snapshot(none.path).empty());
}

// The Debian package installs relay.conf as a conffile naming the files
// --init makes; set-up must keep it as it is.
TEST(RelayInit, KeepsTheConfigFileThePackageShips) {
  const test::TempDir dir;
  std::string shipped = test::read_file(std::string(ZORVANE_SOURCE_DIR) + "/packaging/relay/relay.conf");
  // Guarantees at least one replacement below. Otherwise the comparison at the end would not
  // exercise paths under the temp folder.
  ASSERT_NE(shipped.find("/etc/zorvane-relay/"), std::string::npos);
  // 18 is the length of "/etc/zorvane-relay". Each pass searches from the start, so every
  // occurrence is rewritten to the temp folder.
  for (std::size_t at; (at = shipped.find("/etc/zorvane-relay")) != std::string::npos;)
    shipped.replace(at, 18, dir.path);
  test::write_file(dir.file("relay.conf"), shipped);

  const Made made =
      init_relay({"--init", dir.path, "--public", "relay.example.net:443", "--group", usable_group()});
  ASSERT_EQ(exit_code(made.output), 0) << made.output.stderr_text;
  // Unlike the refusals above, a relay.conf on its own is kept byte for byte. --init still makes
  // the other three files, prints an invite, and reports the file as kept.
  EXPECT_EQ(test::read_file(dir.file("relay.conf")), shipped);
  EXPECT_NE(made.output.stdout_text.find("kept " + dir.file("relay.conf")), std::string::npos) << made.output.stdout_text;
  EXPECT_FALSE(made.invite.empty());
  for (const char* file : {"cert.pem", "key.pem", "tokens"}) EXPECT_TRUE(fs::exists(dir.file(file))) << file;
}

TEST(RelayInit, UsageErrorsMakeNothing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--init"}, "missing value for --init"},
      {{"--init", "DIR"}, "--init needs --public HOST:PORT"},
      {{"--init", "DIR", "--public", "relay.example.net:0"}, "bad --public relay.example.net:0"},
      {{"--init", "DIR", "--public", "relay.example.net:65536"}, "bad --public"},
      {{"--init", "DIR", "--public", "bad host:443"}, "bad --public"},
      {{"--init", "DIR", "--public", "[::1:443"}, "bad --public"},
      {{"--init", "DIR", "--public", "h:443", "--listen", "0.0.0.0:1"}, "--init takes only --public and --group"},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    // DIR becomes a path under the temp folder that does not exist yet. That lets the final check
    // tell whether --init created it.
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      if (arg == "DIR") arg = dir.file("relay");
    const ChildOutput out = test::run_product_relay(args);
    EXPECT_EQ(exit_code(out), 2) << c.message;
    // A substring match, so "bad --public" covers any text that follows, such as the echoed value.
    // The cases cover port 0, port 65536, a space in the host, an unclosed bracket, and an option
    // --init does not take.
    EXPECT_NE(out.stderr_text.find(c.message), std::string::npos) << out.stderr_text;
    EXPECT_FALSE(fs::exists(dir.file("relay"))) << c.message;
  }
}

}  // namespace
}  // namespace zorvane
