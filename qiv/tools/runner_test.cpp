/*
 * Runs real /bin/sh scripts through the process runner and checks the kept output, the exit codes
 * and what happens to processes left behind. Apart from the environment test, which uses
 * process_run, all go through contained_process_run. The timeout test really waits out its 5 s
 * limit.
 */
#include "qiv/tools/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qiv::tools {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) { return ProcessSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(ProcessRunner, KeepsTheLastBytesUnderTheCap) {
  struct Case {
    std::string script;
    std::optional<std::size_t> cap;
    std::string out;
  };
  // 20000 bytes under a cap of 16000 drop 4000. A cap of 0 gives a bare marker, but no marker at
  // all when nothing was written. In the last row five bytes lose two, and the lone third byte of
  // the character becomes one replacement character.
  const Case cases[] = {
      {"head -c 20000 /dev/zero | tr '\\0' a", 16000, "[4000 earlier bytes not kept]\n" + std::string(16000, 'a')},
      {"printf abc", 0, "[3 earlier bytes not kept]\n"},
      {"true", 0, ""},
      {"printf abc", std::nullopt, "abc"},
      // The cap cuts the first two bytes of a three-byte character.
      {"printf '\\342\\202\\254xy'", 3, "[2 earlier bytes not kept]\n\xEF\xBF\xBDxy"},
  };
  for (const auto& c : cases) {
    auto spec = shell(c.script);
    spec.output_cap = c.cap;
    auto r = contained_process_run(spec, {});
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->stdout_text, c.out) << c.script;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->command, (std::vector<std::string>{"/bin/sh", "-c", c.script}));
  }
}

TEST(ProcessRunner, ExitCodesOfTheRaceTable) {
  auto three = contained_process_run(shell("echo no >&2; exit 3"), {});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_EQ(three->stderr_text, "no\n");

  // exec makes sleep replace the shell, so the process that overruns is the child itself.
  // "partial" has no line end, which shows the runner adding one before its note.
  auto slow = shell("printf partial >&2; exec sleep 60");
  slow.timeout = 5s;
  auto limited = contained_process_run(slow, {});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->exit_code, 124);
  EXPECT_EQ(limited->stderr_text, "partial\n(killed after 5s timeout)");
  EXPECT_EQ(timeout_note(2500ms), "(killed after 2s timeout)");

  std::stop_source preset;
  preset.request_stop();
  auto beaten = contained_process_run(shell("exit 0"), preset.get_token());
  ASSERT_TRUE(beaten);
  EXPECT_EQ(beaten->exit_code, 130) << "a stop set at the start beats an exit";

  std::stop_source later;
  std::jthread stopper([&] {
    // A stop that comes while the process runs (one before its start is the
    // case above).
    std::this_thread::sleep_for(200ms);
    later.request_stop();
  });
  auto cancelled = contained_process_run(shell("exec sleep 60"), later.get_token());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->exit_code, 130);
  EXPECT_EQ(cancelled->stderr_text, "");

  // Nothing was started, so there is nothing to clean up and cleanup_incomplete stays false.
  auto missing = contained_process_run({.program = "/nonexistent/program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.kind, ToolErrorKind::ToolUnavailable);
  EXPECT_EQ(missing.error().error.first, "/nonexistent/program");
  EXPECT_FALSE(missing.error().cleanup_incomplete);
}

TEST(ProcessRunner, AContainedRunEndsWhatTheChildLeftBehind) {
  // The background sleeper keeps standard output open; the contained run
  // ends it with the group, so the output still ends.
  auto r = contained_process_run(shell("sleep 60 & echo started"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessRunner, AnEnvironmentGivenIsTheWholeEnvironment) {
  auto spec = shell("env");
  // "A" is given twice to show that the later pair wins. The output is searched rather than
  // compared whole, because a shell may add variables of its own, such as PWD.
  spec.env = std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"A", "2"}, {"B", "x"}};
  auto r = process_run(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.find("HOME="), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("A=2\n"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("B=x\n"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace qiv::tools
