/*
 * Checks the sealed store from outside, on real files: the key an opening takes, what it leaves on
 * disk, the files it refuses and in what words. Each test has its own TempDir and hands open a
 * MapEnvironment, so a QIV_SECRETS_KEY in the shell running the tests does not decide a result.
 * Python's AES-GCM serves as the second implementation and also makes sealed files that the store
 * would not write itself. The last two tests fork, because the file lock and the making of the key
 * have to hold between processes and not only between threads.
 */
#include "qiv/connect/secrets/secret_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"
#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using testing::got;
using testing::stdin_of;

using qiv::testing::TempDir;
using qiv::testing::read_file;

constexpr std::string_view kKey = "QIV_SECRETS_KEY";
// openssl rand -base64 32
constexpr std::string_view kKeyA = "h7Vf0Jm3kXo5m0N0Gc0h9q3ZQ3b2Yw7l1o0a8t9y2Ek=";
// Well formed like the first, so a failure under it comes from the mismatch and not from its
// shape.
constexpr std::string_view kKeyB = "4u2mT4d3a8Kk0hQm0t1kX9b0yYb7u1oQ0iVv6cB5sJA=";

// Permission bits only: the mask drops the file type, so the result compares directly with 0600. A
// failed stat records a failure and leaves the zeroed info, hence mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Null after a failed opening, with the failure already recorded: ASSERT needs a function
// returning void, so the caller has to ASSERT on the pointer before using it.
std::shared_ptr<SecretStore> open_ok(const std::filesystem::path& home, const model::Environment& env) {
  auto store = SecretStore::open(home, env);
  EXPECT_TRUE(store) << (store ? "" : store.error().message);
  return store ? *store : nullptr;
}

// Success is the word "opened", so that a table of cases can compare successes and refusals as one
// string.
std::string open_error(const std::filesystem::path& home, const model::Environment& env) {
  auto store = SecretStore::open(home, env);
  return store ? "opened" : store.error().message;
}

// Replaces the whole content. The stream closes at the end of the function, so the bytes are in
// the file before the caller opens it.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a Python program with Debian's python3-cryptography.
std::string python(const std::string& program, const std::string& input) {
  // A program that raises, as decrypt does on a wrong tag, exits non-zero; that fails the test
  // with its stderr, while the output is still returned.
  const auto run = qiv::testing::run_program("/usr/bin/python3", {"-c", program}, stdin_of(input));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// Input is the key, a line feed, then the sealed record; only the first line feed splits, so the
// record may hold more of them.
constexpr const char* kPythonOpen = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key_text, sealed_text = sys.stdin.read().split("\n", 1)
sealed = json.loads(sealed_text)
plain = AESGCM(base64.b64decode(key_text, validate=True)).decrypt(
    base64.b64decode(sealed["nonce"]), base64.b64decode(sealed["data"]), b"qiv-secrets-v1")
sys.stdout.write(plain.decode())
)";

// Seals stdin's second line under the key of its first, with the associated
// data given as the program's argument.
constexpr const char* kPythonSeal = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key_text, plain = sys.stdin.read().split("\n", 1)
nonce = os.urandom(12)
data = AESGCM(base64.b64decode(key_text, validate=True)).encrypt(nonce, plain.encode(), AD.encode())
sys.stdout.write(json.dumps({"version": 1, "nonce": base64.b64encode(nonce).decode(),
                             "data": base64.b64encode(data).decode()}, separators=(",", ":")))
)";

// The associated data is set by a line put in front of the program, since stdin already carries
// key and plaintext. It goes between single quotes unescaped, so it must hold no quote or
// backslash.
std::string python_seal(std::string_view key, std::string_view plain, std::string_view associated = "qiv-secrets-v1") {
  return python("AD = '" + std::string(associated) + "'\n" + kPythonSeal, std::string(key) + "\n" + std::string(plain));
}

TEST(SecretStore, NewInstallationMakesAPrivateKeyAndNoSealedFile) {
  TempDir dir;
  const auto home = dir / "home";
  model::MapEnvironment env;
  auto store = open_ok(home, env);
  ASSERT_TRUE(store);
  const std::string key = read_file(home / "secrets.key");
  // 32 bytes make 44 Base64 characters (ten groups of three bytes, and two bytes with one "=");
  // the line feed is the 45th.
  EXPECT_EQ(key.size(), 45U);
  EXPECT_EQ(key.back(), '\n');
  // Text that is not Base64 counts as zero bytes here and fails the comparison instead of
  // throwing.
  EXPECT_EQ(base64_decode(key.substr(0, 44)).value_or(std::vector<std::uint8_t>{}).size(), 32U);
  EXPECT_EQ(mode_of(home / "secrets.key"), 0600U);
  EXPECT_EQ(mode_of(home), 0700U);
  EXPECT_FALSE(std::filesystem::exists(home / "secrets.enc"));
  EXPECT_EQ(got(*store, "api-key:openai"), "<none>");

  ASSERT_TRUE(store->put("api-key:openai", "sk-first"));
  EXPECT_EQ(mode_of(home / "secrets.enc"), 0600U);
  ASSERT_TRUE(store->put("api-key:openai", "sk-second"));
  EXPECT_EQ(got(*store, "api-key:openai"), "sk-second");
  EXPECT_EQ(store->load().value(), (SecretMap{{"api-key:openai", "sk-second"}}));
  // A second open reads the same key and the same secrets.
  EXPECT_EQ(got(*open_ok(home, env), "api-key:openai"), "sk-second");
  // Two puts have each gone through a temporary file by now; a rename that did not happen would
  // leave one behind.
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST(SecretStore, EverySaveTakesAFreshNonceAndRemoveRewrites) {
  TempDir dir;
  model::MapEnvironment env{{std::string(kKey), std::string(kKeyA)}};
  auto store = open_ok(dir.path(), env);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->remove("never-put"));  // a first remove writes the empty store
  EXPECT_EQ(open_ok(dir.path(), env)->load().value(), SecretMap{});
  // save expects its caller to hold the file lock; nothing else uses this folder, so the test
  // calls it bare.
  ASSERT_TRUE(store->save({{"a", "1"}}));
  const auto first = parse_json(read_file(store->path())).value();
  ASSERT_TRUE(store->save({{"a", "1"}}));
  const auto second = parse_json(read_file(store->path())).value();
  // Map and key are the same in both saves, so only a new nonce can make the two records differ.
  // GCM needs this: two texts sealed under one key and nonce give away how they differ.
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["data"], second["data"]);
  // 12 bytes are four groups of three, so 16 characters without padding.
  EXPECT_EQ(second["nonce"].get<std::string>().size(), 16U);
  ASSERT_TRUE(store->put("b", "2"));
  ASSERT_TRUE(store->remove("a"));
  EXPECT_EQ(store->load().value(), (SecretMap{{"b", "2"}}));
  // With the key in the environment no secrets.key is read or made.
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.key"));
}

// What another program makes of our file, and we of its: the format is
// AES-256-GCM as NIST gives it, not a private variant.
TEST(SecretStore, ReadsAndIsReadByAnotherAesGcm) {
  TempDir dir;
  model::MapEnvironment env;
  auto store = open_ok(dir.path(), env);
  ASSERT_TRUE(store);
  // The quotes and the non-ASCII letter take JSON escaping and UTF-8 through both programs. The
  // check below compares parsed JSON, so the way either side writes an escape does not matter.
  ASSERT_TRUE(store->put("model-account:openai~x", "sk-\"quoted\"\u00e9"));
  ASSERT_TRUE(store->put("api-key:anthropic", "sk-ant"));
  // The line feed of the file comes off because both inputs below add their own separator after
  // the key.
  std::string key = read_file(dir / "secrets.key");
  key.pop_back();
  const auto opened = parse_json(python(kPythonOpen, key + "\n" + read_file(store->path())));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, parse_json(R"({"api-key:anthropic":"sk-ant","model-account:openai~x":"sk-\"quoted\"é"})").value());

  // The file changes under a store that is already open; get has to read it again to see the new
  // value.
  write_bytes(store->path(), python_seal(key, R"({"api-key:openai":"sk-from-python"})"));
  EXPECT_EQ(got(*store, "api-key:openai"), "sk-from-python");
}

TEST(SecretStore, RefusesFilesThatAreNotOurs) {
  TempDir dir;
  model::MapEnvironment env{{std::string(kKey), std::string(kKeyA)}};
  auto store = open_ok(dir.path(), env);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("a", "1"));
  const std::string good = read_file(store->path());
  const auto record = parse_json(good).value();
  // Changes one field of a good record and keeps the rest valid, so that a case fails for the
  // reason it names.
  const auto with = [&](std::string_view key, const Json& value) {
    Json changed = record;
    changed[std::string(key)] = value;
    return changed.dump();
  };
  // The ciphertext comes first and the 16-byte tag last. The plaintext {"a":"1"} has 9 bytes, so
  // there are 25 in all, and the 15-byte case below is too short even for a tag.
  auto data = base64_decode(record["data"].get<std::string>()).value();
  auto flipped = data;
  flipped.back() ^= 0x01;  // a bit of the tag
  const std::string unreadable = "secret store: " + store->path().string() +
                                 " cannot be read with this key (a different QIV_SECRETS_KEY or secrets.key?)";
  // Wrong key, damage and bad form share one message; only another version gets its own. The
  // duplicate nonce is added by cutting the closing brace off the good record, since a Json object
  // cannot hold a name twice.
  const struct {
    const char* name;
    std::string file;
    std::string error;  // empty: opens
  } cases[] = {
      {"flipped tag bit", with("data", base64_encode(flipped)), unreadable},
      {"other associated data", python_seal(kKeyA, R"({"a":"1"})", "qiv-secrets-v2"), unreadable},
      {"another key", python_seal(kKeyB, R"({"a":"1"})"), unreadable},
      {"empty file", "", unreadable},
      {"15 bytes of data", with("data", base64_encode(std::span(data).first(15))), unreadable},
      {"nonce of 11 bytes", with("nonce", base64_encode(std::string(11, 'n'))), unreadable},
      {"loose Base64", with("nonce", record["nonce"].get<std::string>() + " "), unreadable},
      {"nonce twice", good.substr(0, good.size() - 1) + R"(,"nonce":)" + record["nonce"].dump() + "}", unreadable},
      {"no data", R"({"version":1,"nonce":"AAAAAAAAAAAAAAAA"})", unreadable},
      {"not a map of strings", python_seal(kKeyA, R"({"a":1})"), unreadable},
      {"version 2", with("version", 2),
       "secret store: " + store->path().string() + " is version 2; this QIV reads version 1"},
      {"an extra key", with("comment", "kept"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(store->path(), c.file);
    EXPECT_EQ(open_error(dir.path(), env), c.error.empty() ? "opened" : c.error);
    if (!c.error.empty()) {
      // A store already open says the same, and a put changes nothing.
      auto put = store->put("b", "2");
      // ASSERT, because error() may not be called on a put that succeeded. The file must then be
      // byte for byte what it was: rewriting it would destroy secrets that the right key could
      // still open.
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message, c.error);
      EXPECT_EQ(read_file(store->path()), c.file);
    }
  }
}

TEST(SecretStore, ChoosesItsKeyByTheRules) {
  TempDir dir;
  const std::string must = "secret store: QIV_SECRETS_KEY must be 32 bytes in base64 (openssl rand -base64 32)";
  // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell them
  // apart; the decoded size has to be checked.
  const std::string b31 = base64_encode(std::string(31, 'k'));
  const std::string b33 = base64_encode(std::string(33, 'k'));
  const struct {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"blanks and a line feed around", " \t" + std::string(kKeyA) + "\n", ""},
      {"31 bytes", b31, must},
      {"33 bytes", b33, must},
      {"set but empty", "", must},
      {"set but blank", "  \n", must},
      {"unpadded", std::string(kKeyA.substr(0, 43)), must},
  };
  // Every case opens a folder of its own name, so none meets files of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::MapEnvironment env{{std::string(kKey), c.value}};
    EXPECT_EQ(open_error(dir / c.name, env), c.error.empty() ? "opened" : c.error);
  }

  // secrets.key: the same form, 45 bytes as openssl writes it, and ignored
  // while the variable is set.
  const auto home = dir / "keyed";
  std::filesystem::create_directories(home);
  write_bytes(home / "secrets.key", std::string(kKeyA) + "\n");
  model::MapEnvironment none;
  auto store = open_ok(home, none);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("a", "1"));
  // secrets.key still holds the key that fits, so the refusal shows that the variable wins over
  // the file. The next case turns this round: the file gets the wrong key and the variable the
  // right one.
  model::MapEnvironment other{{std::string(kKey), std::string(kKeyB)}};
  EXPECT_NE(open_error(home, other), "opened");
  model::MapEnvironment same{{std::string(kKey), std::string(kKeyA)}};
  write_bytes(home / "secrets.key", std::string(kKeyB) + "\n");
  EXPECT_EQ(open_error(home, same), "opened");

  // A sealed file is present as well, yet the message is about the key file: a malformed key is
  // reported before any attempt to unseal.
  for (const std::string& bad : {b31 + "\n", b33 + "\n", std::string("\n"), std::string("not base64\n")}) {
    write_bytes(home / "secrets.key", bad);
    EXPECT_EQ(open_error(home, none), "secret store: " + (home / "secrets.key").string() + " is not a key (32 bytes, base64)");
  }
  // Neither byte can occur in UTF-8, so the text is refused before it is looked at as Base64.
  write_bytes(home / "secrets.key", "\xff\xfe");
  EXPECT_NE(open_error(home, none).find("UTF-8"), std::string::npos);

  // The sealed file without its key: nothing is made in its place.
  std::filesystem::remove(home / "secrets.key");
  const auto enc = (home / "secrets.enc").string();
  EXPECT_EQ(open_error(home, none), "secret store: " + enc + " exists but its key does not: restore " +
                                        (home / "secrets.key").string() +
                                        " or set QIV_SECRETS_KEY. To start over without the saved secrets, remove " +
                                        enc);
  EXPECT_FALSE(std::filesystem::exists(home / "secrets.key"));
}

// Children released together through a pipe, each running `work` and
// exiting 0 when it succeeded.
template <typename Work>
void in_processes(int count, Work work) {
  // The pipe is a starting gate: nothing is written to it, and read returns with end of file once
  // the last write end is closed. Each child therefore closes its own copy first, or it would wait
  // for itself.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      // _exit below skips destructors and exit handlers, so a child does not run the TempDir
      // cleanup it inherited from the parent.
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(work(i) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // A child killed by a signal counts as failed too. EXPECT rather than ASSERT lets the loop go on
  // and reap the others.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
}

TEST(SecretStore, TwoProcessesPuttingAtOnceLoseNothing) {
  TempDir dir;
  model::MapEnvironment env;
  // Makes the key beforehand, so that the children compete over puts alone.
  ASSERT_TRUE(open_ok(dir.path(), env));
  in_processes(2, [&](int child) {
    // Each child opens its own store and reports through its return value: an EXPECT failing in a
    // child would be recorded only in that child's memory.
    auto store = SecretStore::open(dir.path(), env);
    if (!store) return false;
    for (int i = 0; i < 100; ++i) {
      if (!(*store)->put("p" + std::to_string(child) + "-" + std::to_string(i), "v")) return false;
    }
    return true;
  });
  auto store = open_ok(dir.path(), env);
  ASSERT_TRUE(store);
  // p0-0 to p0-99 and p1-0 to p1-99 are 200 different names; a put that rewrote the file from an
  // outdated reading would leave fewer.
  EXPECT_EQ(store->load().value().size(), 200U);
}

TEST(SecretStore, FirstStartsAtOnceShareOneKey) {
  // The race depends on timing, so it is run several times, each in a new folder where home does
  // not exist yet.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const auto home = dir / "home";
    model::MapEnvironment env;
    in_processes(6, [&](int child) {
      auto store = SecretStore::open(home, env);
      return store && (*store)->put("child-" + std::to_string(child), "v");
    });
    auto store = open_ok(home, env);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->load().value().size(), 6U);  // every child sealed under the key on disk
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      ++files;
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_EQ(files, 3U);  // secrets.key, secrets.enc and its lock file
  }
}

}  // namespace
}  // namespace qiv::connect
