#include "qiv/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/scrub.hpp"
#include "qiv/os/limits.hpp"
#include "qiv/testing/fifo_witness.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::os {
namespace {

using namespace std::chrono_literals;

using Witness = qiv::testing::FifoWitness;

Command shell(std::string script, std::vector<std::string> args = {}) {
  Command c{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

struct Collected {
  std::vector<std::string> out;
  std::vector<std::string> err;
  LineSink sink() {
    return [this](OutputStream s, std::string_view line) { (s == OutputStream::out ? out : err).emplace_back(line); };
  }
};

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  Collected got;
  const std::vector<std::string> args = {"a b", "$HOME", "; rm -rf /", "*", "", "'q'"};
  Command printf_each{.program = "printf", .args = {"%s|\\n"}};
  printf_each.args.insert(printf_each.args.end(), args.begin(), args.end());
  auto status = run(printf_each, got.sink(), {});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success());
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back(a + "|");
  EXPECT_EQ(got.out, expected);
}

TEST(Process, SecretVariablesNeverReachTheChildAndChangesApply) {
  ::setenv("QIV_SECRETS_KEY", "s3cret", 1);
  ::setenv("QIV_TOKEN", "t0ken", 1);
  ::setenv("QIV_HARMLESS", "kept", 1);
  Collected got;
  Command env{.program = "env", .env = {{"ADDED", "yes"}, {"QIV_HARMLESS", std::nullopt}, {"QIV_CLIENT_SECRET", "x"}}};
  auto status = run(env, got.sink(), {});
  ::unsetenv("QIV_SECRETS_KEY");
  ::unsetenv("QIV_TOKEN");
  ::unsetenv("QIV_HARMLESS");
  ASSERT_TRUE(status);
  auto has = [&](std::string_view prefix) {
    for (const auto& l : got.out)
      if (l.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_TRUE(has("ADDED=yes"));
  EXPECT_TRUE(has("PATH="));
  EXPECT_FALSE(has("QIV_SECRETS_KEY="));
  EXPECT_FALSE(has("QIV_TOKEN="));
  EXPECT_FALSE(has("QIV_HARMLESS=")) << "removed by the command";
  EXPECT_FALSE(has("QIV_CLIENT_SECRET=")) << "a secret is not added back either";
}

// Keys of providers and outside services, whatever their prefix, stay with
// the program; what a child needs to run stays with the child.
TEST(Process, SecretLookingVariablesAndHeldValuesNeverReachTheChild) {
  const std::string held = "Zq8w-held-on-" + std::string(6, 'v');
  qiv::hold_secret(held);
  struct Variable {
    const char* name;
    std::string value;
    bool reaches;
  };
  const std::vector<Variable> variables = {
      {"OPENAI_API_KEY", std::string("sk-") + "proj-" + std::string(24, 'a'), false},
      {"ANTHROPIC_API_KEY", std::string("sk-") + "ant-api03-" + std::string(24, 'b'), false},
      {"OPENCODE_GO_API_KEY", "ocg-" + std::string(24, 'c'), false},
      {"MY_LLM_API_KEY", "endpoint-key-value", false},
      {"GITHUB_TOKEN", std::string("gh") + "p_" + std::string(30, 'd'), false},
      {"AWS_SECRET_ACCESS_KEY", std::string(40, 'e'), false},
      {"DB_PASSWORD", "hunter2hunter2", false},
      {"npm_config_token", "lower-case-name", false},
      {"SOME_SETTING", "prefix-" + held, false},  // a value the program holds
      {"KEYBOARD_LAYOUT", "us", true},
      {"TOKENIZERS_PARALLELISM", "false", true},
      {"QIV_TEST_PLAIN", "kept", true},
  };
  for (const auto& v : variables) ::setenv(v.name, v.value.c_str(), 1);
  Collected got;
  Command env{.program = "env", .env = {{"PLUGIN_TOKEN", "named-by-the-person"}}};
  auto status = run(env, got.sink(), {});
  for (const auto& v : variables) ::unsetenv(v.name);
  ASSERT_TRUE(status);
  const auto has = [&](const std::string& line) { return std::ranges::find(got.out, line) != got.out.end(); };
  for (const auto& v : variables) EXPECT_EQ(has(std::string(v.name) + "=" + v.value), v.reaches) << v.name;
  for (const auto& line : got.out) EXPECT_EQ(line.find(held), std::string::npos) << line;
  EXPECT_TRUE(std::ranges::any_of(got.out, [](const std::string& l) { return l.starts_with("PATH="); }));
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    EXPECT_TRUE(has(std::string("HOME=") + home));
  }
  EXPECT_TRUE(has("PLUGIN_TOKEN=named-by-the-person")) << "a variable the caller names is set as given";
}

// A tool that must see no more than an allow-list: nothing of the
// program's environment comes through but the names passed, in their order.
TEST(Process, AnEmptyBaseGivesOnlyThePassedVariablesAndTheChanges) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-kept-by-the-program", 1);
  ::setenv("QIV_SECRETS_KEY", "s3cret", 1);
  ::setenv("QIV_TEST_PASSED", "second", 1);
  ::unsetenv("QIV_TEST_UNSET");
  Collected got;
  Command env{.program = "env",
              .env_base = EnvironmentBase::empty,
              .env_pass = {"PATH", "QIV_TEST_UNSET", "QIV_SECRETS_KEY", "QIV_TEST_PASSED", "QIV_TEST_CHANGED"},
              .env = {{"DISABLE_UPDATES", "1"}, {"QIV_TEST_CHANGED", "by-the-command"}}};
  ::setenv("QIV_TEST_CHANGED", "from-the-program", 1);
  auto status = run(env, got.sink(), {});
  for (const char* name : {"ANTHROPIC_API_KEY", "QIV_SECRETS_KEY", "QIV_TEST_PASSED", "QIV_TEST_CHANGED"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(status) << status.error().message;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const std::vector<std::string> expected = {std::string("PATH=") + path, "QIV_TEST_PASSED=second", "DISABLE_UPDATES=1",
                                             "QIV_TEST_CHANGED=by-the-command"};
  EXPECT_EQ(got.out, expected) << "an unset name stays absent, the program's own secret is never passed";
}

TEST(Process, OutputIsDrainedToItsEndAndDecodedLossily) {
  Collected got;
  // Far more than a pipe holds, bytes that are not UTF-8 in the middle, a
  // carriage return, and a last line without a line feed on each stream.
  auto status = run(shell("seq 1 100000; printf 'bad \\377\\376 bytes\\r\\n'; seq 100001 200000; printf tail;"
                          "printf 'e1\\ne2' >&2; exit 3"),
                    got.sink(), {});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 3);
  ASSERT_EQ(got.out.size(), 200002u);
  EXPECT_EQ(got.out[100000], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(got.out.back(), "tail");
  EXPECT_EQ(got.err, (std::vector<std::string>{"e1", "e2"}));
}

// A line longer than the limit and without end comes in pieces; a cut that
// would fall inside a character moves back to that character's first byte.
TEST(Process, AnEndlessLineIsCutOnlyBetweenCharacters) {
  struct Case {
    std::string character;
    std::size_t before_limit;  // where the character starts, counted back from the limit
    std::size_t first_piece;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", 1, kMaxOutputLineBytes - 1},
      {"\xE2\x82\xAC", 1, kMaxOutputLineBytes - 1},
      {"\xE2\x82\xAC", 2, kMaxOutputLineBytes - 2},
      {"\xF0\x9F\x99\x82", 1, kMaxOutputLineBytes - 1},
      {"\xF0\x9F\x99\x82", 3, kMaxOutputLineBytes - 3},
      {"\xF0\x9F\x99\x82", 0, kMaxOutputLineBytes},  // starts on the cut: nothing to move
      {"\xF0\x9F\x99\x82", 4, kMaxOutputLineBytes},  // ends on the cut
  };
  qiv::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.character) + " at limit - " + std::to_string(c.before_limit));
    const std::string line = std::string(kMaxOutputLineBytes - c.before_limit, 'a') + c.character + std::string(100, 'b');
    const auto file = dir.path() / "line";
    {
      std::ofstream out(file, std::ios::binary);
      out << line;
    }
    Collected got;
    auto status = run(Command{.program = "cat", .args = {file.string()}}, got.sink(), {});
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(got.out.size(), 2u);
    EXPECT_EQ(got.out[0].size(), c.first_piece);
    EXPECT_EQ(got.out[0] + got.out[1], line) << "no character split into replacement characters";
  }
}

TEST(Process, APipedStandardInputIsTheCallersToWriteAndClose) {
  auto child = Child::start(Command{.program = "cat", .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child);
  const int in = child->take_stdin();
  ASSERT_GE(in, 0);
  EXPECT_EQ(child->take_stdin(), -1) << "taken once";
  const std::string text = "one\ntwo";
  ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in);  // the end of its input ends cat
  Collected got;
  ASSERT_TRUE(child->read_lines(got.sink(), {}));
  EXPECT_EQ(got.out, (std::vector<std::string>{"one", "two"}));
  auto status = child->wait({});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Descriptors handed over under the numbers asked for, also when a source
// has the number another one is to get.
TEST(Process, PassedDescriptorsReachTheChildUnderTheirNumbers) {
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const int to_four = ::fcntl(first[1], F_DUPFD_CLOEXEC, 20);
  ASSERT_GE(to_four, 0);
  ::close(first[1]);
  auto child = Child::start(Command{.program = "sh",
                                    .args = {"-c", "echo three >&3; echo four >&4"},
                                    .pass_fds = {{second[1], 3}, {to_four, 4}}});
  ASSERT_TRUE(child) << child.error().message;
  ::close(second[1]);
  ::close(to_four);
  auto read_all = [](int fd) {
    std::string out;
    char buffer[64];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(read_all(second[0]), "three\n");
  EXPECT_EQ(read_all(first[0]), "four\n");
  auto status = child->wait({});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Process, AMissingProgramFailsToStart) {
  auto child = Child::start(Command{.program = "no-such-program-qiv"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ProcessErrorKind::NotFound);
  EXPECT_EQ(child.error().message, "could not run no-such-program-qiv: No such file or directory");
  qiv::testing::TempDir dir;
  auto plain = dir.write("not-executable", "#!/bin/sh\n");
  auto refused = Child::start(Command{.program = plain.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessErrorKind::NotFound);
}

TEST(Process, TheDeadlineEndsTheWholeGroup) {
  qiv::testing::TempDir dir;
  Witness witness(dir / "fifo");
  Collected got;
  auto child = Child::start(
      shell("exec 3>\"$1\"; sleep 100 >/dev/null 2>&1 & echo started; echo up >&3; exec sleep 100",
            {witness.path().string()}));
  ASSERT_TRUE(child) << child.error().message;
  // The deadline starts once the group is up and "started" is written, so a
  // slow start cannot use it up.
  ASSERT_EQ(witness.read_line(60s), "up");
  auto drained = child->read_lines(got.sink(), {}, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind, ProcessErrorKind::Deadline);
  EXPECT_EQ(drained.error().message, "deadline has elapsed");
  EXPECT_EQ(got.out, std::vector<std::string>{"started"});
  EXPECT_TRUE(witness.writers_left());
  child->end_group();
  EXPECT_TRUE(witness.all_gone(10s)) << "the background sleep of the group was ended too";
}

// A process below the child that made a session of its own is out of the
// group's reach by signal, yet ended with the group all the same. It says
// "up" only once it is in its own session.
TEST(Process, EndingTheGroupAlsoEndsWhatLeftItBelowTheChild) {
  qiv::testing::TempDir dir;
  Witness witness(dir / "fifo");
  auto child = Child::start(shell("exec 3>\"$1\"; setsid sh -c 'echo up >&3; exec sleep 100' >/dev/null 2>&1 & exec sleep 100",
                                  {witness.path().string()}));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(witness.read_line(60s), "up");
  child->end_group();
  EXPECT_TRUE(witness.all_gone(10s)) << "the sleep in its own session was ended too";
}

TEST(Process, ReleasingTheGroupLeavesBackgroundProcessesRunning) {
  qiv::testing::TempDir dir;
  Witness witness(dir / "fifo");
  Collected got;
  auto child = Child::start(
      shell("exec 3>\"$1\"; sleep 100 >/dev/null 2>&1 & echo $!; exec 3>&-; exit 0", {witness.path().string()}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->read_lines(got.sink(), {}));
  auto status = child->wait({}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  child->release_group();
  child = std::unexpected(ProcessError{});  // the Child is gone: nothing more is ended
  EXPECT_TRUE(witness.writers_left()) << "the background process lives on";
  ASSERT_EQ(got.out.size(), 1u);
  ::kill(std::stoi(got.out[0]), SIGKILL);
  EXPECT_TRUE(witness.all_gone(10s));
}

TEST(Process, AStopEndsReadingAndWaitingAtOnce) {
  std::stop_source stop;
  auto child = Child::start(shell("echo ready; exec sleep 100"));
  ASSERT_TRUE(child);
  auto drained = child->read_lines([&](OutputStream, std::string_view) { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind, ProcessErrorKind::Stopped);
  auto waited = child->wait(stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ProcessErrorKind::Stopped);
}

TEST(Process, ASignalledExitIsReported) {
  auto child = Child::start(shell("kill -TERM $$"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->read_lines({}, {}));
  auto status = child->wait({});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->success());
}

TEST(Process, AChildDiesWithTheThreadThatStartedIt) {
  qiv::testing::TempDir dir;
  Witness witness(dir / "fifo");
  std::optional<Child> kept;
  std::thread([&] {
    auto child = Child::start(shell("exec 3>\"$1\"; echo ready; exec sleep 100", {witness.path().string()}));
    ASSERT_TRUE(child);
    std::stop_source ready;
    EXPECT_FALSE(child->read_lines([&](OutputStream, std::string_view) { ready.request_stop(); }, ready.get_token()));
    kept.emplace(std::move(*child));
  }).join();
  EXPECT_TRUE(witness.all_gone(10s));
}

TEST(Process, ADetachedChildOutlivesItsHandle) {
  qiv::testing::TempDir dir;
  Witness witness(dir / "fifo");
  Collected got;
  Command command = shell("exec 3>\"$1\"; echo $$; exec sleep 100 >/dev/null", {witness.path().string()});
  command.die_with_parent = false;
  command.stderr_mode = Stdio::null;
  {
    auto child = Child::start(command);
    ASSERT_TRUE(child);
    // Its first line tells its id; the pipe stays open with the sleep.
    std::stop_source first;
    auto read = child->read_lines(
        [&](OutputStream s, std::string_view line) {
          got.sink()(s, line);
          first.request_stop();
        },
        first.get_token());
    EXPECT_FALSE(read);
    child->detach();
  }
  EXPECT_TRUE(witness.writers_left());
  ASSERT_EQ(got.out.size(), 1u);
  EXPECT_EQ(::getsid(std::stoi(got.out[0])), std::stoi(got.out[0])) << "a session of its own";
  ::kill(std::stoi(got.out[0]), SIGKILL);
  EXPECT_TRUE(witness.all_gone(10s));
}

}  // namespace
}  // namespace qiv::os
