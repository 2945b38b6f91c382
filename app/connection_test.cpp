/*
 * Checks the connection decision at two levels. The fixture tests call it in process on an
 * in-memory credential store and a temporary home; every call builds new services over the same
 * stored state, so calls in a row behave like program starts in a row. Plain tests pin the text
 * formats and the entry's name. The keyring tests run the built program, one inside a keyring
 * session and one without, and an environment variable decides which of them is skipped.
 */
#include "app/connection.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using qiv::testing::TempDir;

// Compared as a whole with the error's message, so a change of wording in connect_to has to be
// made here too.
constexpr std::string_view kNeedsToken =
    "--connect needs --token (or QIV_TOKEN): create one on the runtime with `qiv-desktop token create NAME`";

// Entries kept in memory; `refuse` makes every write fail as a locked
// keyring's would.
class Entries final : public connect::SecretBackend {
 public:
  std::map<std::string, std::string, std::less<>> kept;
  bool refuse = false;

  // A missing entry is a successful read of nothing, not an error; saved_connection_load tests for
  // the two separately.
  std::expected<std::optional<std::string>, connect::ConnectError> get(std::string_view name) override {
    const auto found = kept.find(name);
    if (found == kept.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, connect::ConnectError> put(std::string_view name, std::string_view value) override {
    // Checked before the map is touched, so a refused write leaves an earlier entry under the same
    // name as it was. Reading and removing ignore the flag.
    if (refuse) return std::unexpected(connect::connect_error(connect::ConnectErrorKind::Secrets, "the keyring is locked"));
    kept.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
  // Removing a name that is not there succeeds.
  std::expected<void, connect::ConnectError> remove(std::string_view name) override {
    if (const auto found = kept.find(name); found != kept.end()) kept.erase(found);
    return {};
  }
  std::string where() override { return "memory"; }
};

// Holds what outlasts a single start: the home folder, the environment and the credential entries.
// Tests change these between calls to decide to set up the state that the next start finds.
class Connection : public ::testing::Test {
 protected:
  std::expected<ConnectDecision, EntryError> decide(std::optional<std::string> connect,
                                                    std::optional<std::string> token = std::nullopt,
                                                    bool local = false) {
    // The services refer to entries_ and env_ rather than copying them, so a change made by a test
    // shows in its next call.
    ConnectionServices services{.credentials = entries_, .env = [this](std::string_view name) {
                                  const auto found = env_.find(std::string(name));
                                  return found == env_.end() ? std::nullopt : std::optional(found->second);
                                }};
    if (failing_write_) {
      // Fails without touching the disk. By the time connect_to calls it the entry has been put,
      // which gives the state of a token without its file.
      services.write_file = [](const std::filesystem::path&, std::string_view) -> std::expected<void, FileError> {
        return std::unexpected(FileError(FileErrorKind::io, "writing connection.json: no space left on device"));
      };
    }
    return devirir_connect_remote(ConnectRequest{home_, std::move(connect), std::move(token), local}, services);
  }
  // Derived without an environment, while decide passes one that reads env_. Looking entries up by
  // this name relies on both giving the same result for home_.
  std::string name() const { return connection_credential_name(home_, {}); }
  std::optional<std::string> file() const {
    auto text = read_owned_file(home_ / "connection.json", 1 << 20);
    return text ? *text : std::nullopt;
  }

  TempDir dir_;
  // Two levels that do not exist yet, so a successful connect has to create both. It is built from
  // dir_, which must stay declared before it.
  std::filesystem::path home_ = dir_ / "home" / "below";
  std::map<std::string, std::string> env_;
  Entries entries_;
  bool failing_write_ = false;
};

TEST_F(Connection, ConnectSavesBothHalvesAndTheNextStartOpensThem) {
  // The three trailing slashes are stripped before anything is saved, so the result, the file and
  // the entry all show the address without them.
  auto first = decide("https://example.invalid///", "t1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, ConnectDecision(OtherRuntime{"https://example.invalid", "t1"}));
  EXPECT_EQ(file(), R"({"url":"https://example.invalid"})");
  struct stat st{};
  ASSERT_EQ(::stat((home_ / "connection.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_.kept.at(name()), R"({"url":"https://example.invalid","token":"t1"})");

  // The same address needs no token; a start without arguments opens it.
  EXPECT_EQ(decide("https://example.invalid"), ConnectDecision(OtherRuntime{"https://example.invalid", "t1"}));
  EXPECT_EQ(decide(std::nullopt), ConnectDecision(OtherRuntime{"https://example.invalid", "t1"}));
  // Another address needs its own; an empty QIV_TOKEN counts as given.
  auto other = decide("http://elsewhere:8");
  // The saved t1 belongs to example.invalid, so it is not borrowed for this address. The failure
  // comes before either write, which is why the file still names the first address.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kNeedsToken);
  EXPECT_EQ(file(), R"({"url":"https://example.invalid"})");
  env_["QIV_TOKEN"] = "";
  EXPECT_EQ(decide("http://elsewhere:8"), ConnectDecision(OtherRuntime{"http://elsewhere:8", ""}));
}

TEST_F(Connection, AddressesThatAreNotOnesFailShowingWhatWasLeft) {
  // The message shows the address after stripping: "///" has nothing left and appears as an empty
  // pair of backticks.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://x", "`ftp://x` is not an address (https://…)"},
      {"///", "`` is not an address (https://…)"},
      {"example.invalid", "`example.invalid` is not an address (https://…)"},
  };
  for (const auto& [given, message] : cases) {
    auto decided = decide(given, "t1");
    ASSERT_FALSE(decided) << given;
    EXPECT_EQ(decided.error().message, message);
    EXPECT_EQ(decided.error().kind, EntryErrorKind::connect);
  }
  EXPECT_TRUE(entries_.kept.empty());
  // The address is checked before the folder is made, so a mistyped one leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(home_));
}

TEST_F(Connection, ARefusedCredentialWriteLeavesTheFileAsItWas) {
  ASSERT_TRUE(decide("https://example.invalid", "t1"));
  entries_.refuse = true;
  // A different address and token, so that either half being overwritten would show. The refused
  // put returns before the file is written.
  auto refused = decide("https://other.invalid", "t2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the keyring is locked");
  EXPECT_EQ(file(), R"({"url":"https://example.invalid"})");
}

TEST_F(Connection, HalfSavedOpensThisComputerWithANotice) {
  ASSERT_TRUE(decide("https://example.invalid", "t1"));
  // Takes away the token half only; connection.json still names the address that the notice
  // repeats.
  entries_.kept.clear();
  auto decided = decide(std::nullopt);
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, ConnectDecision(ThisComputer{
                          "qiv-desktop: the saved connection to https://example.invalid has no token saved for that "
                          "address here; connect again with --connect https://example.invalid --token T"}));
  // An entry for another address is no token for this one.
  entries_.kept[name()] = R"({"url":"https://other.invalid","token":"t9"})";
  // The entry reads well but its address differs from the file's, so the load gives none and the
  // notice appears again.
  EXPECT_TRUE(std::get<ThisComputer>(*decide(std::nullopt)).notice);
}

TEST_F(Connection, LocalForgetsBothHalvesAndSavesNothing) {
  ASSERT_TRUE(decide("https://example.invalid", "t1"));
  // An address and a token come along with local here, and neither is saved because local is
  // looked at first.
  EXPECT_EQ(decide("https://x.invalid", "t2", true), ConnectDecision(ThisComputer{}));
  EXPECT_EQ(file(), std::nullopt);
  EXPECT_TRUE(entries_.kept.empty());
  // No notice this time: with the file gone there is no address to report.
  EXPECT_EQ(decide(std::nullopt), ConnectDecision(ThisComputer{}));
}

// A failed file write after the entry was written leaves a token without its
// file: --local must still be able to forget it.
TEST_F(Connection, LocalForgetsATokenWhoseFileWasNeverWritten) {
  failing_write_ = true;
  auto failed = decide("https://example.invalid", "t1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "writing connection.json: no space left on device");
  EXPECT_EQ(file(), std::nullopt);
  // Confirms the starting point. The put went through before the write failed, so the token is
  // there although no file names its address.
  ASSERT_TRUE(entries_.kept.contains(name()));
  // Removing a file that does not exist sets no error code, so forget_connection goes on to remove
  // the entry.
  EXPECT_EQ(decide(std::nullopt, std::nullopt, true), ConnectDecision(ThisComputer{}));
  EXPECT_TRUE(entries_.kept.empty());
}

// A connection.json that is there and cannot be deleted keeps its token too.
TEST_F(Connection, LocalKeepsTheTokenOfAFileThatStays) {
  // A folder with something in it stands where the file belongs. std::filesystem::remove does not
  // delete a folder that is not empty and reports an error, so the entry is left alone.
  std::filesystem::create_directories(home_ / "connection.json" / "inside");
  entries_.kept[name()] = R"({"url":"https://example.invalid","token":"t1"})";
  EXPECT_EQ(decide(std::nullopt, std::nullopt, true), ConnectDecision(ThisComputer{}));
  EXPECT_TRUE(entries_.kept.contains(name()));
}

TEST(SavedConnectionText, ReadsOnlyBothKeysAsStringsFollowedByWhiteSpace) {
  // Each readable case holds the same pair, u and t, so one comparison in the loop serves them
  // all. Note that "u" passes as a url: the reader checks types, not the form of an address.
  const std::pair<const char*, bool> cases[] = {
      {R"({"url":"u","token":"t"})", true},
      {R"({"token":"t","url":"u","extra":1})", true},
      {"{\"url\":\"u\",\"token\":\"t\"} \t\r\n", true},
      {R"({"url":"u","token":"t"}x)", false},
      {R"({"url":"u"})", false},
      {R"({"url":"u","token":5})", false},
      {R"(["u","t"])", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    const auto read = saved_connection_read(text);
    EXPECT_EQ(read.has_value(), readable) << text;
    if (read) {
      EXPECT_EQ(*read, (SavedConnection{"u", "t"}));
    }
  }
  // Pins the order of the keys, url before token, which sorting by name would reverse.
  EXPECT_EQ(saved_connection_text({"u", "t"}), R"({"url":"u","token":"t"})");
}

TEST(SavedConnectionUrl, AnyStringUrlOfAnObjectElseNone) {
  TempDir dir;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"url":"anything at all"})", "anything at all"},
      {R"({"url":7})", std::nullopt},
      {R"(["url"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, url] : cases) {
    // Every case overwrites the same file, so each read sees only the current text.
    dir.write("connection.json", text);
    EXPECT_EQ(saved_connection_url(dir.path()), url) << text;
  }
  std::filesystem::remove(dir / "connection.json");
  EXPECT_EQ(saved_connection_url(dir.path()), std::nullopt);
}

TEST(ConnectionCredentialName, TheDefaultHomeHasThePlainName) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data / "dev.dulsa.devirir");
  // Answers for XDG_DATA_HOME alone, so the default home is looked for below the temporary data
  // folder and not in the real one of whoever runs the test.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data.string();
    return std::nullopt;
  };
  EXPECT_EQ(connection_credential_name(data / "dev.dulsa.devirir", env), "qiv-devirir.connection");
  const auto other = dir / "other";
  std::filesystem::create_directories(other);
  // The digest is taken over the canonical path, because the temporary folder itself may be
  // reached through a symbolic link.
  const auto canonical = std::filesystem::canonical(other).string();
  const auto digest = sha256_hex(canonical);
  // The first 16 of the 64 hex digits follow the plain name and a dot.
  EXPECT_EQ(connection_credential_name(other, env), "qiv-devirir.connection." + digest.substr(0, 16));
}

// Against a keyring of its own (ctest app_keyring), with secret-tool reading
// and clearing entries beside the program.
bool keyring_session() { return ::getenv("QIV_TEST_KEYRING") != nullptr; }

// Reads and clears entries from a separate process, so what it finds is really in the store and
// not just in the program's memory.
qiv::testing::ProgramResult secret_tool(const std::vector<std::string>& args) {
  return qiv::testing::run_program("/usr/bin/secret-tool", args);
}

TEST(ConnectionKeyring, TheProgramKeepsTheTokenInTheCredentialStoreOnly) {
  if (!keyring_session()) GTEST_SKIP() << "runs in its own keyring session (ctest app_keyring)";
  TempDir dir;
  const auto home = dir / "home";
  qiv::testing::RunOptions options;
  options.env = {{"QIV_TOKEN", std::nullopt}, {"QIV_DEVIRIR_HOME", std::nullopt}};
  options.timeout = std::chrono::seconds(60);
  const auto run = qiv::testing::run_program(
      qiv::testing::built_program("app/qiv-desktop"),
      {"--store", home.string(), "--connect", "https://example.invalid///", "--token", "t1"}, options);
  // Only the start of the error output is compared, so later lines may follow. The address already
  // appears without its slashes.
  EXPECT_THAT(run.err, ::testing::StartsWith("qiv-desktop: the window opens on https://example.invalid (`--local` "
                                             "for this computer's runtime)\n"));
  const auto text = read_owned_file(home / "connection.json", 1 << 20);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, R"({"url":"https://example.invalid"})");
  // Built by hand instead of through connection_credential_name, so a change in how names are
  // formed shows up here.
  const auto name = "qiv-devirir.connection." + sha256_hex(std::filesystem::canonical(home).string()).substr(0, 16);
  const auto looked = secret_tool({"lookup", "service", "qiv", "account", name});
  EXPECT_EQ(looked.exit_code, 0) << looked.err;
  EXPECT_EQ(looked.out, R"({"url":"https://example.invalid","token":"t1"})");

  // Half saved: the entry cleared beside the program.
  ASSERT_EQ(secret_tool({"clear", "service", "qiv", "account", name}).exit_code, 0);
  // From here on the decision runs in this process, on the same keyring the program wrote to.
  connect::KeychainSecrets keychain;
  const ConnectionServices services{.credentials = keychain, .env = [](std::string_view) {
                                      return std::optional<std::string>();
                                    }};
  // The program's connection.json is still in place while its entry is gone, so the window opens
  // here with a notice.
  auto half = devirir_connect_remote(ConnectRequest{home, std::nullopt, std::nullopt, false}, services);
  ASSERT_TRUE(half);
  EXPECT_TRUE(std::get<ThisComputer>(*half).notice);

  // Connecting again with a new token repairs the half-saved state: the lookup finds an entry once
  // more, now with t2.
  ASSERT_TRUE(devirir_connect_remote(ConnectRequest{home, "https://example.invalid", "t2", false}, services));
  EXPECT_EQ(secret_tool({"lookup", "service", "qiv", "account", name}).out,
            R"({"url":"https://example.invalid","token":"t2"})");
  // "x" would fail as an address, but local is decided before any address is checked.
  ASSERT_TRUE(devirir_connect_remote(ConnectRequest{home, "x", std::nullopt, true}, services));
  // secret-tool exits with a failure code when no entry matches, which shows that the token is
  // gone.
  EXPECT_NE(secret_tool({"lookup", "service", "qiv", "account", name}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(home / "connection.json"));
}

// With no keyring to reach, --connect fails with the keyring's own message
// and writes no connection.json.
TEST(ConnectionKeyring, WithoutAKeyringConnectSavesNothing) {
  if (keyring_session()) GTEST_SKIP() << "a keyring is running";
  TempDir dir;
  const auto home = dir / "home";
  qiv::testing::RunOptions options;
  // The bus address points to a socket that does not exist in the new temporary folder, so no
  // secret service can be reached even if the desktop session has one.
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  options.timeout = std::chrono::seconds(60);
  const auto run = qiv::testing::run_program(
      qiv::testing::built_program("app/qiv-desktop"),
      {"--store", home.string(), "--connect", "https://example.invalid", "--token", "t1"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, ::testing::StartsWith("qiv-desktop: secret store: ")) << run.err;
  // The failed put ends connect_to before the file is written, so no address is left behind
  // without its token.
  EXPECT_FALSE(std::filesystem::exists(home / "connection.json"));
}

}  // namespace
}  // namespace qiv::app
