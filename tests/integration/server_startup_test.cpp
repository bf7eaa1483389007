// Start-up of the built server: every configuration error is one log line
// and exit status 1; command-line errors print the usage and exit 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The device manager warns when the host has no GeoIP database; whether it
// does is the host's affair, not the line under test.
std::vector<std::string> WithoutGeoIPWarning(std::vector<std::string> lines) {
  // Works on its own copy of the list, so the caller's lines keep the warning.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("Warning: GeoIP disabled: "); });
  return lines;
}

// What one finished run left behind. RunProgram fills both line lists alike, with the GeoIP
// warning still in them; ServeThenStop strips it from stderr_lines, so a test that looks for the
// warning must read all_stderr_lines.
struct Outcome {
  ExitStatus status;
  std::vector<std::string> stderr_lines;
  std::string stdout_text;
  std::vector<std::string> all_stderr_lines;  // with the GeoIP warning
};

// Runs a program that is expected to end by itself. When it cannot be started or outlives the
// timeout, the failure is recorded and the status stays at its default, where `exited` is false,
// so a caller's Exited(n) check fails too. A child still running is killed when `p` goes out of
// scope.
Outcome RunProgram(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  auto p = Process::Start(program, options);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (!p) return {};
  auto status = (*p)->Wait();
  EXPECT_TRUE(status.has_value()) << "sso-server did not exit";
  // Wait returns a status once both streams were read to their end, so the lines and text taken
  // here are complete.
  return {status.value_or(ExitStatus{}), (*p)->StderrLines(), (*p)->Stdout(), (*p)->StderrLines()};
}

Outcome RunServer(std::vector<std::string> args) { return RunProgram(SSO_SERVER_PATH, std::move(args)); }

// Runs the server until it reports readiness on a NOTIFY_SOCKET, then
// stops it with SIGTERM.
Outcome ServeThenStop(std::vector<std::string> args) {
  TempDir dir;
  const std::string path = dir.Path("notify.sock");
  // The socket has to be bound before the server starts, or its readiness message would find no
  // one to receive it.
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // At most one byte less than the field is copied into a zeroed struct, so the path stays
  // zero-terminated.
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ProcessOptions options;
  options.args = std::move(args);
  options.env = {{"NOTIFY_SOCKET", path}};
  auto p = Process::Start(SSO_SERVER_PATH, options);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (!p) return {};
  pollfd ready{sock, POLLIN, 0};
  // Only the arrival of a message counts here; its text is not read. The default timeout of 30 s
  // becomes 30000 ms for poll.
  EXPECT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDefaultTimeout).count())), 1)
      << "sso-server did not report readiness: " << (*p)->Stderr();
  close(sock);
  // Sent only after the wait for readiness, so the run covers a complete start-up before the stop.
  EXPECT_TRUE((*p)->Signal(SIGTERM));
  auto status = (*p)->Wait();
  EXPECT_TRUE(status.has_value()) << "sso-server did not exit";
  return {status.value_or(ExitStatus{}), WithoutGeoIPWarning((*p)->StderrLines()), (*p)->Stdout(), (*p)->StderrLines()};
}

// A new fixture object, and with it a new temporary directory, is made for each test, so files of
// one test are not seen by another.
class ServerStartup : public ::testing::Test {
 protected:
  // A configuration naming key files in the temporary directory, with
  // session secrets so that no warning precedes the line under test.
  std::string Config(const std::string& extra) { return ConfigWithoutSecrets("session_secrets: [x]\n" + extra); }
  std::string ConfigWithoutSecrets(const std::string& extra) {
    return "secret_key_file: " + dir_.Path("secret.key") + "\npublic_key_file: " + dir_.Path("public.key") +
           "\ndomain: example.com\nallowed_services: ['^app\\.example\\.com/$']\nauth_service: "
           "sso\n" +
           extra;
  }
  // The defaults are the sizes the server accepts. Tests pass other sizes to provoke the key size
  // errors.
  void WriteKeys(size_t secret_size = 64, size_t public_size = 32) {
    dir_.WriteFile("secret.key", std::string(secret_size, 's'), 0600);
    dir_.WriteFile("public.key", std::string(public_size, 'p'));
  }

  TempDir dir_;
};

TEST_F(ServerStartup, ConfigurationErrorsAreOneLineAndExitOne) {
  // One faulty set-up and the exact line it must produce. The sizes are those of the key files
  // written for it.
  struct Case {
    std::string name;
    // An absent value and an empty string are different cases: the first gives an error from
    // opening the file, the second a file that is read but sets nothing.
    std::optional<std::string> config;  // absent: no file at all
    size_t secret_size = 64, public_size = 32;
    std::string want;
  };
  const std::string path = dir_.Path("server.yml");
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 64, 32, "open " + path + ": No such file or directory"},
      {"empty file", "", 64, 32, "secret_key_file is empty"},
      {"not yaml", "domain: [unclosed\n", 64, 32, path + ": yaml: line 2, column 1: end of sequence flow not found"},
      {"wrong shape", "domain:\n  - a\n  - b\n", 64, 32,
       path + ": yaml: line 2: cannot decode !!seq into string for key domain"},
      {"top level list", "- a\n", 64, 32, path + ": yaml: line 1: cannot decode !!seq into MainConfig"},
      {"misspelt key", Config("sesion_secrets: [a, b]\n"), 64, 32,
       path + ": yaml: line 7: unknown key sesion_secrets (did you mean session_secrets?)"},
      {"failed check", Config("url_path_prefix: sso\n"), 64, 32,
       path + ": line 7: url_path_prefix: does not start with /"},
      {"bad expression", Config("service_ttls: [{regexp: '(', ttl: 5}]\n"), 64, 32,
       path + ": line 7: service_ttls[0].regexp: bad regular expression: missing ): ("},
      {"secret key with line end", Config(""), 65, 32,
       path + ": line 1: secret_key_file: bad key size: " + dir_.Path("secret.key") + " holds more than 64 bytes"},
      {"public key too short", Config(""), 64, 31,
       path + ": line 2: public_key_file: bad key size: " + dir_.Path("public.key") + " holds 31 bytes, want 32"},
      // Lifetimes past ten years would overflow the expiry arithmetic.
      {"session lifetime past ten years", Config("auth_session_lifetime: 9223372036854775807\n"), 64, 32,
       path + ": yaml: line 7: value out of range for key auth_session_lifetime: at most 315360000 seconds (10 years)"},
      {"ticket lifetime past ten years", Config("service_ttls:\n  - {regexp: x, ttl: 315360001}\n"), 64, 32,
       path + ": yaml: line 8: value out of range for key service_ttls[0].ttl: at most 315360000 seconds (10 years)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the case before may have left a key of the wrong size:
    // the 65-byte secret is followed by a case that needs 64 bytes again.
    WriteKeys(c.secret_size, c.public_size);
    if (c.config) dir_.WriteFile("server.yml", *c.config);
    Outcome out = RunServer({"-config", path});
    EXPECT_TRUE(out.status.Exited(1)) << out.status.String();
    // The lines are not filtered for the GeoIP warning, so this also demands that configuration
    // errors end the run before that warning is due. The assertion stops the test before an empty
    // list is indexed below.
    ASSERT_EQ(out.stderr_lines.size(), 1u) << testing::PrintToString(out.stderr_lines);
    EXPECT_EQ(out.stderr_lines[0], c.want);
    EXPECT_THAT(out.stdout_text, IsEmpty());
    // Removes the file so that a case without a configuration really finds none, wherever it
    // stands in the list.
    std::remove(path.c_str());
  }
}

// Neither a device nor a FIFO can stall start-up or exhaust its memory.
TEST_F(ServerStartup, FilesThatAreNotRegularAreRefused) {
  // Gives the third case a valid public key, so that the secret key file is the only thing wrong
  // with it.
  WriteKeys();
  const std::string fifo = dir_.Path("fifo");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait forever;
  // /dev/zero, in turn, never reaches an end of file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string secret_zero =
      dir_.WriteFile("zero.yml", "secret_key_file: /dev/zero\npublic_key_file: " + dir_.Path("public.key") +
                                     "\ndomain: d\nallowed_services: [a]\nauth_service: s\n"
                                     "session_secrets: [x]\n");
  struct Case {
    std::string config, want;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {secret_zero, secret_zero + ": line 1: secret_key_file: read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // A server that stalled on the file would run into the wait's timeout and fail the test there.
    Outcome out = RunServer({"-config", c.config});
    EXPECT_TRUE(out.status.Exited(1)) << out.status.String();
    EXPECT_THAT(out.stderr_lines, ElementsAre(c.want));
  }
}

// A listen address whose port is not one is refused, not wrapped into
// another port.
TEST_F(ServerStartup, PortsAboveTheRangeAreRefused) {
  // Keys and configuration are valid, so start-up gets as far as the listen address.
  WriteKeys();
  const std::string config = dir_.WriteFile("server.yml", Config(""));
  // 65536 is the first number that does not fit 16 bits and would wrap to port 0; 99999 would wrap
  // to 34463.
  for (const std::string addr : {":99999", "127.0.0.1:65536"}) {
    SCOPED_TRACE(addr);
    Outcome out = RunServer({"-config", config, "-addr", addr});
    EXPECT_TRUE(out.status.Exited(1)) << out.status.String();
    const std::string port = addr.substr(addr.rfind(':') + 1);
    // The GeoIP warning may come before the listen error, so it is filtered out to leave a single
    // line.
    EXPECT_THAT(WithoutGeoIPWarning(out.stderr_lines),
                ElementsAre("listen tcp " + addr + ": address " + port + ": invalid port"));
  }
}

// A GeoIP path naming a FIFO disables GeoIP with the warning, instead of
// waiting for a writer that never comes.
TEST_F(ServerStartup, GeoIPFileThatIsAFifoDisablesGeoIP) {
  WriteKeys();
  const std::string fifo = dir_.Path("country.mmdb");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Port 0 lets the kernel choose a free port, so the test cannot collide with another listener.
  // The server has to become ready despite the FIFO; a start-up that hung on it would fail in the
  // wait for readiness.
  Outcome out = ServeThenStop(
      {"-config", dir_.WriteFile("server.yml", Config("device_manager:\n  geo_ip_data_files: [" + fifo + "]\n")),
       "-addr", "127.0.0.1:0", "-auth-socket", dir_.Path("auth.sock")});
  EXPECT_TRUE(out.status.Exited(0)) << out.status.String();
  // Reads the unfiltered list, since ServeThenStop has removed this very warning from
  // stderr_lines.
  EXPECT_THAT(out.all_stderr_lines,
              ::testing::Contains("Warning: GeoIP disabled: open " + fifo + ": not a regular file"));
}

TEST_F(ServerStartup, MissingKeyFileNamesTheFile) {
  // Writes the public key alone, so the secret key is the missing one.
  dir_.WriteFile("public.key", std::string(32, 'p'));
  // Passes the option with two dashes and an equals sign, a spelling that the server must take
  // like "-config file".
  Outcome out = RunServer({"--config=" + dir_.WriteFile("server.yml", ConfigWithoutSecrets(""))});
  EXPECT_TRUE(out.status.Exited(1)) << out.status.String();
  // The order matters: the warning about session secrets comes first, then the key file error that
  // ends the run. The second line names both the configuration line and the file that could not be
  // opened.
  EXPECT_THAT(out.stderr_lines,
              ElementsAre("Warning: session_secrets unset, generating temporary random session secrets",
                          dir_.Path("server.yml") + ": line 1: secret_key_file: open " + dir_.Path("secret.key") +
                              ": No such file or directory"));
}

TEST_F(ServerStartup, ValidConfigurationStartsWithTheSessionSecretWarning) {
  WriteKeys();
  Outcome out = ServeThenStop({"-config", dir_.WriteFile("server.yml", ConfigWithoutSecrets("")), "-addr",
                               "127.0.0.1:0", "-auth-socket", dir_.Path("auth.sock")});
  EXPECT_TRUE(out.status.Exited(0)) << out.status.String();
  // "exiting" is logged on SIGTERM, so it has to follow the start-up warning.
  EXPECT_THAT(out.stderr_lines,
              ElementsAre("Warning: session_secrets unset, generating temporary random session secrets", "exiting"));

  // The plain word "ignored" ends the options, so the "-port" behind it is not looked at. The same
  // "-port" among the options is an error with exit status 2, as the test of command-line errors
  // shows.
  Outcome quiet =
      ServeThenStop({"-config=" + dir_.WriteFile("quiet.yml", Config("")), "-addr", "127.0.0.1:0", "ignored", "-port"});
  EXPECT_TRUE(quiet.status.Exited(0)) << quiet.status.String();
  // This configuration has session secrets, so the warning is gone and only the shutdown line is
  // left.
  EXPECT_THAT(quiet.stderr_lines, ElementsAre("exiting"));
}

TEST_F(ServerStartup, CommandLineErrorsPrintUsageAndExitTwo) {
  // This file is never created. If the server tried to load it before it had checked its
  // arguments, an "open" error would show up in the output.
  const std::string never = dir_.Path("never.yml");
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The first case has an option that does not exist; in the second the value after "-config" is
  // missing.
  const std::vector<Case> cases = {
      {{"-config", never, "-port", "80"}, "flag provided but not defined: -port"},
      {{"-config"}, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome out = RunServer(c.args);
    EXPECT_TRUE(out.status.Exited(2)) << out.status.String();
    ASSERT_FALSE(out.stderr_lines.empty());
    EXPECT_EQ(out.stderr_lines[0], c.first_line);
    // Joined again with line feeds, because an option and its description are on two lines and are
    // matched below as one text.
    std::string all;
    for (const std::string& line : out.stderr_lines) all += line + "\n";
    EXPECT_THAT(all, HasSubstr("  -addr address\n    \ttcp address to listen on (default \":4141\")\n"));
    EXPECT_THAT(all, HasSubstr("  -config file\n    \tconfiguration file (default \"/etc/sso/server.yml\")\n"));
    EXPECT_THAT(all, HasSubstr("  -auth-socket path\n    \tauthentication socket path (default "
                               "\"/run/auth/socket\")\n"));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("open ")));  // nothing was loaded
    EXPECT_THAT(out.stdout_text, IsEmpty());
  }
}

// Asked for help or the version, every program answers on standard output
// and exits 0; the help says what the program is and lists its options.
TEST_F(ServerStartup, EveryProgramAnswersHelpAndVersion) {
  // `summary` is how the help text must begin, and `option` is a line that must appear in its list
  // of options.
  struct Program {
    std::string path, name, summary, option;
  };
  const std::vector<Program> programs = {
      {SSO_SERVER_PATH, "sso-server", "sso-server: the login server for web single sign-on.", "  -auth-socket path\n"},
      {SSO_GATE_PATH, "sso-gate", "sso-gate: single sign-on in front of any web application", "  -config file\n"},
      {SSO_KEYGEN_PATH, "sso-keygen", "sso-keygen: makes key material, one kind per run", "  -signing-key file\n"},
      {SSO_DEMO_AUTH_PATH, "sso-demo-auth", "sso-demo-auth: a stand-in auth server", "  -users file\n"},
      {SSO_DEMO_SERVICE_PATH, "sso-demo-service", "sso-demo-service: the demo relying service", "  -login-url URL\n"},
      {SSO_DEMO_KEYSTORE_PATH, "sso-demo-keystore", "sso-demo-keystore: a stand-in key store", "  -ca file\n"},
  };
  for (const Program& p : programs) {
    // The three spellings must give the same answer.
    for (const std::string flag : {"-h", "-help", "--help"}) {
      SCOPED_TRACE(p.name + " " + flag);
      Outcome out = RunProgram(p.path, {flag});
      EXPECT_TRUE(out.status.Exited(0)) << out.status.String();
      EXPECT_THAT(out.stdout_text, ::testing::StartsWith(p.summary));
      EXPECT_THAT(out.stdout_text, HasSubstr("Usage of "));
      EXPECT_THAT(out.stdout_text, HasSubstr(p.option));
      EXPECT_THAT(out.stdout_text, HasSubstr("  -version\n"));
      EXPECT_THAT(out.stderr_lines, IsEmpty());
    }
    SCOPED_TRACE(p.name + " -version");
    Outcome version = RunProgram(p.path, {"-version"});
    EXPECT_TRUE(version.status.Exited(0)) << version.status.String();
    // The pattern has to match the whole output, so for sso-gate a line such as "sso-gate 1.2.3"
    // with its line feed passes, and any further text fails.
    EXPECT_THAT(version.stdout_text, ::testing::MatchesRegex(p.name + " [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
  // The server's help also names what it reads besides its options.
  Outcome help = RunServer({"-help"});
  // These are environment variables, paths served and a heading, which the option list alone would
  // not show.
  for (const char* what :
       {"TRACING_ENABLE", "TRACING_CONFIG", "TRACING_SERVICE", "/login", "/metrics", "The configuration file"}) {
    EXPECT_THAT(help.stdout_text, HasSubstr(what));
  }
}

// Each log line starts with its time, unless standard error is the journal
// (JOURNAL_STREAM names it), which stamps lines itself.
TEST_F(ServerStartup, LogLinesCarryTheTimeUnlessTheJournalDoes) {
  const std::string missing = dir_.Path("missing.yml");
  // StderrLines has already removed the time, so this run shows only that one line with the right
  // message is left. The raw text is checked with a second run below.
  Outcome stamped = RunServer({"-config", missing});
  ASSERT_EQ(stamped.stderr_lines.size(), 1u);
  EXPECT_THAT(stamped.stderr_lines[0], HasSubstr("missing.yml: No such file or directory"));
  // Stderr() is the raw text.
  ProcessOptions options;
  options.args = {"-config", missing};
  auto raw = Process::Start(SSO_SERVER_PATH, options);
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE((*raw)->Wait().has_value());
  // The whole text must match, so it is exactly one stamped line, such as
  // "2027-01-02T04:40:00.123456Z open ...", with the time in UTC and six digits of fraction.
  EXPECT_THAT((*raw)->Stderr(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                      "open .*: No such file or directory\n"));

  // The shell names its own standard error (the harness's pipe) as the
  // journal's stream, then becomes the server.
  ProcessOptions journal;
  // The arguments after the script become $0, the server's path, and $1, the configuration.
  // JOURNAL_STREAM holds "device:inode" of the stream. The substitution redirects only standard
  // output, so descriptor 2 is still the harness's pipe, and stat -L follows the link to the pipe
  // itself. exec then keeps the same descriptor and process, so the numbers match the server's own
  // standard error.
  journal.args = {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" -config \"$1\"",
                  SSO_SERVER_PATH, missing};
  auto bare = Process::Start("/bin/sh", journal);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE((*bare)->Wait().has_value());
  // Compares the raw text, so a time in front of the line would fail the test.
  EXPECT_EQ((*bare)->Stderr(), "open " + missing + ": No such file or directory\n");
}

}  // namespace
}  // namespace sso::integration
