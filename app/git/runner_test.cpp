/*
 * Runs git_read, git_write, gh_run and, through git_read, configured_filters against real child
 * processes, with one shell script standing in for both tools. The fixture writes the script into
 * a temporary folder and puts that folder first on PATH, so the process code under test is the
 * real one. What the child saw comes back either as the answer's text or through files whose names
 * start with the value of RECORD. As git_read lists the configuration before its own command, one
 * such call starts the script twice.
 */
#include "app/git/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app::git {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A `git` and a `gh` first on PATH that do what their first argument says
// (after git's leading -c settings) and record how they were called.
constexpr std::string_view kFake = R"(#!/bin/sh
while [ "$1" = "-c" ]; do printf '%s %s ' "$1" "$2" >> "$RECORD"; shift 2; done
printf '%s|locks=%s|pager=%s|prompt=%s|gh=%s|ghpager=%s\n' "$*" "${GIT_OPTIONAL_LOCKS-unset}" "${GIT_PAGER-unset}" \
  "${GIT_TERMINAL_PROMPT-unset}" "${GH_PROMPT_DISABLED-unset}" "${PAGER-unset}" >> "$RECORD"
case "$1" in
  print) head -c "$2" /dev/zero | tr '\0' x ;;
  hint) printf '\n   the indented reason\r\nhint: not this\n' >&2; exit 1 ;;
  blank) printf ' \n\t\n' >&2; exit 1 ;;
  latin) printf 'caf\351\n' ;;
  tokens) printf '%s|%s|%s|%s\n' "${GH_TOKEN-unset}" "${GITHUB_TOKEN-unset}" "${GH_ENTERPRISE_TOKEN-unset}" \
    "${GITHUB_ENTERPRISE_TOKEN-unset}" ;;
  input) cat; if (exec </dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi ;;
  sleep) echo $$ > "$RECORD.group"; sleep 30 & sleep 30 ;;
  config) cat "$RECORD.config" 2>/dev/null || true ;;
  settings) printf '%s' "${GIT_CONFIG_COUNT-unset}"; i=0
    while [ "$i" -lt "${GIT_CONFIG_COUNT:-0}" ]; do
      eval "printf '|%s=%s' \"\$GIT_CONFIG_KEY_$i\" \"\$GIT_CONFIG_VALUE_$i\""; i=$((i + 1))
    done; echo ;;
  pathspecs) printf '%s|%s|%s|%s\n' "${GIT_LITERAL_PATHSPECS-unset}" "${GIT_GLOB_PATHSPECS-unset}" \
    "${GIT_NOGLOB_PATHSPECS-unset}" "${GIT_ICASE_PATHSPECS-unset}" ;;
  *) echo "$*" ;;
esac
)";

// The members are initialised in the order they are declared: path_ is built from dir_, and env_
// from both, so they can't be reordered. On the way out env_ goes first, while the folder still
// exists.
class GitRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* name : {"git", "gh"}) {
      // Without the execute bit set next, the script could not be started by name from PATH.
      const auto program = dir_.write(std::string("bin/") + name, kFake);
      ::chmod(program.c_str(), 0755);
    }
  }

  // The script appends to this file, so the text covers all the calls a test has made so far, in
  // order.
  std::string recorded() const { return qiv::testing::read_file(dir_ / "record"); }

  qiv::testing::TempDir dir_;
  // The system folders stay behind the fake one because the script itself needs head, tr, cat and
  // sleep.
  const std::string path_ = (dir_ / "bin").string() + ":/usr/bin:/bin";
  model::cli::ScopedEnv env_{{"PATH", path_}, {"RECORD", (dir_ / "record").string()}};
};

TEST_F(GitRunner, KeepsItsOutputWithinTheLimit) {
  // The limit is inclusive: 524,288 bytes pass, and the 524,289 asked for below are refused.
  auto exact = git_write(dir_.path(), {"print", std::to_string(kGitOutputLimit)}, 30s, {});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kGitOutputLimit);
  const struct {
    GitAnswer (*run)(const std::filesystem::path&, const GitArgs&, std::chrono::seconds, std::stop_token);
    std::string too_large;
  } runs[] = {{git_read, "the Git result is too large to show"},
              {git_write, "the Git result is too large to show"},
              {gh_run, "the GitHub result is too large to show"}};
  for (const auto& r : runs) {
    auto over = r.run(dir_.path(), {"print", std::to_string(kGitOutputLimit + 1)}, 30s, {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), r.too_large);
  }
  // Much more is drained, never a reason to hang.
  auto far_over = git_write(dir_.path(), {"print", "5000000"}, 30s, {});
  // The child can finish only if its pipe keeps being emptied. All 5,000,000 bytes are counted,
  // though no more than the limit plus one are stored.
  ASSERT_FALSE(far_over);
  EXPECT_EQ(far_over.error(), "the Git result is too large to show");
}

TEST_F(GitRunner, AFailureReadsAsTheFirstLineOfItsErrorOutput) {
  // Trimming drops the blank line and the indent, the cut at the first line feed drops the hint,
  // and the carriage return left at the end goes last.
  auto hinted = git_write(dir_.path(), {"hint"}, 30s, {});
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error(), "the indented reason");
  auto blank = git_read(dir_.path(), {"blank"}, 30s, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Git stopped with an error");
  auto gh_blank = gh_run(dir_.path(), {"blank"}, 30s, {});
  ASSERT_FALSE(gh_blank);
  EXPECT_EQ(gh_blank.error(), "GitHub stopped with an error");

  // Octal 351 is the byte 0xE9, which opens a three-byte UTF-8 sequence; a line feed follows
  // instead, so that byte alone is replaced.
  auto latin = git_read(dir_.path(), {"latin"}, 30s, {});
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ(*latin, "caf\uFFFD\n") << "untrimmed, the invalid byte replaced";
}

TEST_F(GitRunner, ReadsLookWithoutLocksAndNothingCanAskOnTheTerminal) {
  ASSERT_TRUE(git_read(dir_.path(), {"status", "--porcelain=v1"}, 30s, {}));
  ASSERT_TRUE(git_write(dir_.path(), {"commit", "-m", "x"}, 30s, {}));
  ASSERT_TRUE(gh_run(dir_.path(), {"auth", "status"}, 30s, {}));
  // Four lines for three calls, since the read adds its listing. The script prints the -c pairs
  // without a line break, so they stand before the rest of the same call.
  EXPECT_EQ(recorded(),
            "-c core.fsmonitor=false -c diff.external= "
            "config -z --list|locks=0|pager=cat|prompt=0|gh=unset|ghpager=unset\n"
            "-c core.fsmonitor=false -c diff.external= "
            "status --porcelain=v1|locks=0|pager=cat|prompt=0|gh=unset|ghpager=unset\n"
            "commit -m x|locks=unset|pager=cat|prompt=0|gh=unset|ghpager=unset\n"
            "auth status|locks=unset|pager=unset|prompt=unset|gh=1|ghpager=cat\n");

  // The script's cat returns at once only because standard input is at its end; it adds nothing
  // before the terminal check.
  auto input = git_read(dir_.path(), {"input"}, 30s, {});
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, "no-tty\n") << "standard input is empty and there is no terminal to open";
}

// A look names every filter that the listed configuration sets up (a
// name may hold dots, blanks and "="), in place of the program's own
// settings, whose keys no child is given; a change runs what the
// repository has, as the person asked it to.
TEST_F(GitRunner, ALookTurnsOffEveryConfiguredFilter) {
  using namespace std::string_literals;
  // The s suffix keeps the text whole past its first NUL. Two names must come out: "a b=c.d", cut
  // at the last dot, and "lfs". The others drop out for having no value, an empty value, no name
  // between the dots, or another section.
  dir_.write("record.config",
             "core.bare\nfalse\0"
             "filter.a b=c.d.clean\nrun me\0"
             "filter.lfs.process\ngit-lfs filter-process\0"
             "filter.lfs.required\ntrue\0"
             "filter.bare.smudge\0"
             "filter.blank.clean\n\0"
             "filter.clean\nno name\0"
             "diff.x.textconv\nnot a filter\0"s);
  const std::string off = "|core.hooksPath=/dev/null|log.showSignature=false";
  // The names come from a std::set, hence "a b=c.d" before "lfs". Two fixed settings and four for
  // each of two filters make the count of 10.
  const std::string filters =
      "|filter.a b=c.d.clean=|filter.a b=c.d.smudge=|filter.a b=c.d.process="
      "|filter.a b=c.d.required=false"
      "|filter.lfs.clean=|filter.lfs.smudge=|filter.lfs.process=|filter.lfs.required=false";
  auto read = git_read(dir_.path(), {"settings"}, 30s, {});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "10" + off + filters + "\n");
  {
    // Index 0 and the count are both overwritten, so user.name must not show up. The block ends
    // before the write below, which has to find no count at all.
    const model::cli::ScopedEnv own{
        {"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "Ada"}};
    auto after_own = git_read(dir_.path(), {"settings"}, 30s, {});
    ASSERT_TRUE(after_own) << after_own.error();
    EXPECT_EQ(*after_own, "10" + off + filters + "\n");
  }
  auto write = git_write(dir_.path(), {"settings"}, 30s, {});
  ASSERT_TRUE(write) << write.error();
  EXPECT_EQ(*write, "unset\n");
}

// A path goes to git as ":(literal)<path>"; the program's pathspec settings
// would turn that into a pattern or a name that matches nothing.
TEST_F(GitRunner, NeitherGitEntrySeesAPathspecSetting) {
  // The script prints "unset" only for a missing variable; one that was merely emptied would show
  // as nothing between the bars.
  const model::cli::ScopedEnv pathspecs{{"GIT_LITERAL_PATHSPECS", "1"},
                                        {"GIT_GLOB_PATHSPECS", "1"},
                                        {"GIT_NOGLOB_PATHSPECS", "1"},
                                        {"GIT_ICASE_PATHSPECS", "1"}};
  for (auto run : {git_read, git_write}) {
    auto answer = run(dir_.path(), {"pathspecs"}, 30s, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "unset|unset|unset|unset\n");
  }
}

// The GitHub tokens of the program's environment sign `gh` in; no other
// child sees them.
TEST_F(GitRunner, OnlyTheGitHubToolIsGivenTheGitHubTokens) {
  // Four different values, so a token handed over under another's name would show.
  const model::cli::ScopedEnv tokens{{"GH_TOKEN", "gh-one"},
                                     {"GITHUB_TOKEN", "gh-two"},
                                     {"GH_ENTERPRISE_TOKEN", "gh-three"},
                                     {"GITHUB_ENTERPRISE_TOKEN", "gh-four"}};
  const struct {
    GitAnswer (*run)(const std::filesystem::path&, const GitArgs&, std::chrono::seconds, std::stop_token);
    std::string seen;
  } runs[] = {{git_read, "unset|unset|unset|unset\n"},
              {git_write, "unset|unset|unset|unset\n"},
              {gh_run, "gh-one|gh-two|gh-three|gh-four\n"}};
  for (const auto& r : runs) {
    auto answer = r.run(dir_.path(), {"tokens"}, 30s, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, r.seen);
  }
}

// Past its deadline the command and everything it started are ended before
// the caller hears of it, so nothing it does can land later.
TEST_F(GitRunner, ACommandPastItsDeadlineIsEndedWithItsGroup) {
  for (auto run : {git_write, gh_run}) {
    // Removed so that the second round can't read the group of the first.
    std::filesystem::remove(dir_ / "record.group");
    auto slow = run(dir_.path(), {"sleep"}, 1s, {});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), run == gh_run ? "GitHub took too long" : "Git took too long");
    // The script writes its own process id, which is also the group's id because the child leads
    // its own session.
    const pid_t group = std::stoi(qiv::testing::read_file(dir_ / "record.group"));
    EXPECT_EQ(qiv::testing::live_group_members(group), 0);
  }
}

TEST_F(GitRunner, AStopEndsTheCommand) {
  std::stop_source stop;
  // Waiting for the file means the stop reaches a script that is already running, not a call yet
  // to start.
  std::jthread stopper([&] {
    while (!std::filesystem::exists(dir_ / "record.group")) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The script would end by itself after about 30 seconds, inside this time-out, so an ignored
  // stop would show as a success.
  auto stopped = git_write(dir_.path(), {"sleep"}, 60s, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the call was stopped");
  const pid_t group = std::stoi(qiv::testing::read_file(dir_ / "record.group"));
  EXPECT_EQ(qiv::testing::live_group_members(group), 0);
}

TEST_F(GitRunner, AMissingProgramGivesTheSystemsText) {
  // With no git to be found, git_read already fails at its listing and hands that error on
  // unchanged.
  const model::cli::ScopedEnv bare{{"PATH", (dir_ / "nothing").string()}};
  for (auto run : {git_read, gh_run}) {
    auto missing = run(dir_.path(), {"status"}, 5s, {});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
  }
}

}  // namespace
}  // namespace qiv::app::git
