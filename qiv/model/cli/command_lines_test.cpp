/*
 * Compares argument lists as whole vectors, so the order of the arguments counts as much as their
 * presence, and then runs real child processes through cli_run_once with a shell script in the
 * tool's place. Each script is found through an environment map built for the test, and some of
 * them leave what they received in `$FAKE_DIR` to be read back afterwards. The rest answer or fail
 * in a set way, hang, or start a child of their own, which covers the error texts, the time limit
 * and cancellation. TMPDIR and WITNESS are set in the test process itself, so they are shared
 * state and not part of those maps.
 */
#include "qiv/model/cli/command_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "qiv/model/reply/reply_schema.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fifo_witness.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Has an effort, so the lists built from it must show `--effort`; cases that need the flag absent
// build their own target.
const CliTarget kClaude{.tool = CliTool::claude, .model = "opus", .effort = "high", .account = std::nullopt};

TEST(CliCommandLines, LiveClaudeChild) {
  // The empty strings are arguments in their own right: `--tools` and `--setting-sources` each
  // take the next argument as their value, so leaving an empty one out would turn the following
  // flag into that value.
  EXPECT_EQ(claude_stream_args(SessionChoice::start("s-1"), kClaude, std::filesystem::path("/w/system-1.md"), "{}"),
            (Args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--include-partial-messages",
                  "--verbose", "--tools", "", "--strict-mcp-config", "--setting-sources", "", "--session-id", "s-1",
                  "--model", "opus", "--effort", "high", "--system-prompt-file", "/w/system-1.md", "--json-schema",
                  "{}"}));
  const CliTarget plain{.tool = CliTool::claude, .model = "sonnet", .effort = std::nullopt, .account = std::nullopt};
  const auto resumed = claude_stream_args(SessionChoice::resume("s-1"), plain, std::nullopt, "S");
  // Skips the twelve fixed arguments, `-p` through the empty value of `--setting-sources`, which
  // the first check has covered. With no effort and no system file, their flags must vanish
  // together with their values.
  EXPECT_EQ(Args(resumed.begin() + 12, resumed.end()), (Args{"--resume", "s-1", "--model", "sonnet", "--json-schema", "S"}));
}

TEST(CliCommandLines, ClaudeOneShot) {
  EXPECT_EQ(claude_once_args(SessionChoice::one_shot(), kClaude, true, std::nullopt, "S"),
            (Args{"-p", "--output-format", "json", "--tools", "WebSearch", "--strict-mcp-config", "--setting-sources", "",
                  "--allowedTools", "WebSearch", "--no-session-persistence", "--model", "opus", "--effort", "high",
                  "--json-schema", "S"}));
  // Index 4 is the value of `--tools`, after `-p`, `--output-format`, `json` and the flag itself.
  EXPECT_EQ(claude_once_args(SessionChoice::one_shot(), kClaude, false, std::nullopt, "S")[4], "");
}

TEST(CliCommandLines, CodexExec) {
  const Args features = {"-c", "features.shell_tool=false",   "-c", "features.apps=false",
                         "-c", "features.multi_agent=false",  "-c", "features.collaboration_modes=false",
                         "-c", "features.sleep_tool=false",   "-c", "features.unified_exec=false",
                         "-c", "features.tool_suggest=false"};
  // The capital letter matters: `Default` is passed on with `-m` like any model name, while the
  // lower-case `default` further down yields no `-m` at all.
  const CliTarget named{.tool = CliTool::codex, .model = "Default", .effort = "ultra", .account = std::nullopt};
  Args expected = {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-rules", "--ignore-user-config",
                   "-s", "read-only", "-C", "/w"};
  expected.insert(expected.end(), features.begin(), features.end());
  // The inner quotes are part of the arguments: text values after `=` are written as quoted
  // strings, unlike the bare `false` of the features. The closing `-` stands for the prompt on
  // standard input.
  expected.insert(expected.end(), {"-c", "web_search=\"disabled\"", "--output-schema", "/w/schema-1.json", "-m",
                                   "Default", "-c", "model_reasoning_effort=\"ultra\"", "-"});
  EXPECT_EQ(codex_exec_args(SessionChoice::one_shot(), named, false, "/w", "/w/schema-1.json"), expected);

  const CliTarget plain{.tool = CliTool::codex, .model = "default", .effort = std::nullopt, .account = std::nullopt};
  // A resumed run states its sandbox through `-c` and has no `-s`, `-C` or `--ephemeral`. A wanted
  // search becomes `--search` ahead of `exec`, and the `web_search` override is then left out.
  Args resumed = {"--search", "exec", "resume", "t-9", "--json", "--skip-git-repo-check", "--ignore-rules",
                  "--ignore-user-config", "-c", "sandbox_mode=\"read-only\""};
  resumed.insert(resumed.end(), features.begin(), features.end());
  resumed.insert(resumed.end(), {"--output-schema", "/w/s.json", "-"});
  EXPECT_EQ(codex_exec_args(SessionChoice::resume("t-9"), plain, true, "/w", "/w/s.json"), resumed);
  // Differs from the one-shot list in the fourth place, where `--ephemeral` is gone: a started
  // session has to be kept if it is to be resumed.
  const auto started = codex_exec_args(SessionChoice::start("ignored"), plain, false, "/w", "/w/s.json");
  EXPECT_EQ(Args(started.begin(), started.begin() + 4), (Args{"exec", "--json", "--skip-git-repo-check", "--ignore-rules"}));
}

TEST(CliWorkFolder, IsPrivateAndRefusesAPlantedLink) {
  testing::TempDir temp;
  const char* old = std::getenv("TMPDIR");
  // Copied before `setenv`, which may invalidate the pointer. From then on `old` only tells
  // whether the variable existed, so that an unset one is unset again and not left empty.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  const auto folder = cli_work_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->filename(), "qiv-cli-model");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's folder in its place would be refused the same way.
  std::filesystem::remove_all(folder->parent_path());
  std::filesystem::create_directory(temp / "elsewhere");
  // The link replaces the parent folder, not `qiv-cli-model` itself, and leads to a real directory
  // of this user. A check that followed links would accept it and create the scratch folder inside
  // `elsewhere`, which the last assertion rules out.
  std::filesystem::create_directory_symlink(temp / "elsewhere", folder->parent_path());
  const auto planted = cli_work_folder();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message.find("not a private folder of this user"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
}

// The starting point of the run tests: they pass another prompt or change fields such as `limit`,
// `target` and `system` in the returned value.
OneShotRun codex_run(std::string prompt = "hello") {
  return OneShotRun{.session = SessionChoice::one_shot(),
                    .prompt = std::move(prompt),
                    .target = {.tool = CliTool::codex, .model = "default", .effort = std::nullopt, .account = std::nullopt},
                    .schema = std::string(reply::kLegacyReplySchemaText),
                    .system = std::nullopt,
                    .search = false,
                    .limit = kOneShotLimit};
}

// Wall clock in seconds. The usage-limit script reports a reset at 1003601, which is 3601 seconds
// later and so reads "1 h 1 min".
constexpr std::uint64_t kNow = 1'000'000;

// The fake found through its variable, with the test's own PATH.
MapEnvironment command_lines_tool_env(const testing::FakeCliTool& tool, const char* variable) {
  // The scripts call `cat`, `cp`, `stat` and `sleep`, so the child's PATH must lead to them and
  // not only to the fake's own folder.
  const char* path = std::getenv("PATH");
  return MapEnvironment{{variable, tool.program().string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
}

TEST(CliRunOnce, CodexReadsThePromptAndItsSchemaFile) {
  // The fake keeps its input and the schema file it was given, then answers.
  testing::FakeCliTool codex("codex", R"(
cat > "$FAKE_DIR/prompt"
for a in "$@"; do [ "$prev" = "--output-schema" ] && cp "$a" "$FAKE_DIR/schema"; prev="$a"; done
echo '{"type":"thread.started","thread_id":"t-1"}'
echo '{"type":"item.completed","item":{"type":"agent_message","text":"{\"action\":\"reply\",\"text\":\"hi\",\"tool_calls\":[]}"}}'
echo '{"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":2}}'
exit 3)");
  const auto env = command_lines_tool_env(codex, "QIV_CODEX_BIN");
  const auto out = cli_run_once(codex_run(), {}, kNow, env);
  ASSERT_TRUE(out) << out.error().message;  // a readable answer wins over the exit code
  // Each value comes from a different output line: the id from `thread.started`, the reply from
  // the JSON text inside `agent_message`, the token count from `turn.completed`.
  EXPECT_EQ(out->session_id, "t-1");
  EXPECT_EQ(out->reply["text"], "hi");
  EXPECT_EQ(out->usage.prompt_tokens, 7u);
  EXPECT_EQ(codex.file("prompt"), "hello");
  EXPECT_EQ(codex.file("schema"), reply::kLegacyReplySchemaText);
  // The file name holds a fresh uuid, so the path is learnt from the recorded arguments. The
  // content compared above is the copy the script made while the file still existed.
  const auto args = codex.args();
  const auto schema = std::find(args.begin(), args.end(), "--output-schema");
  ASSERT_NE(schema, args.end());
  EXPECT_FALSE(std::filesystem::exists(*(schema + 1)));  // removed after the run
}

TEST(CliRunOnce, FailuresCarryTheLastStderrLineAndTheirClass) {
  struct Case {
    std::string_view script;
    std::string_view message;
  };
  // In the first two cases the exit code decides: with 1 the last stderr line follows in
  // parentheses, with 0 stderr is left out.
  const Case cases[] = {
      {"cat >/dev/null; echo 'noise' >&2; echo 'fatal: bad model' >&2; exit 1",
       "codex error: no reply:  (fatal: bad model)"},
      {"cat >/dev/null; echo 'fatal: ignored' >&2; exit 0", "codex error: no reply: "},
      // It fails before reading its input: its own words, not the broken pipe.
      {"echo '{\"type\":\"error\",\"message\":\"Not logged in\"}'; exit 1",
       "codex error: Not logged in. Sign in with `codex login`"},
      {"cat >/dev/null; echo '{\"type\":\"turn.failed\",\"error\":{\"message\":\"You hit your usage limit.|1003601\"}}'",
       "codex error: ChatGPT subscription (Codex): You hit your usage limit. It resets in 1 h 1 min. Use another model "
       "meanwhile (/model)."},
      {"cat >/dev/null; echo '{\"type\":\"error\",\"message\":\"401 Unauthorized\"}'; exit 1",
       "codex error: 401 Unauthorized. Sign in with `codex login`"},
  };
  for (const auto& c : cases) {
    testing::FakeCliTool codex("codex", c.script);
    const auto env = command_lines_tool_env(codex, "QIV_CODEX_BIN");
    // One mebibyte is more than a pipe holds by default, so the prompt is still being written when
    // a script that reads nothing exits.
    const auto out = cli_run_once(codex_run(std::string(1 << 20, 'p')), {}, kNow, env);
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().message, c.message) << c.script;
  }
  MapEnvironment none{{"QIV_CODEX_BIN", "/nonexistent/codex"}};
  EXPECT_EQ(cli_run_once(codex_run(), {}, kNow, none).error().kind, ModelErrorKind::MissingCredential);
}

TEST(CliRunOnce, AChildThatNeverReadsALargePromptIsBoundedByTheLimit) {
  testing::FakeCliTool codex("codex", "exec sleep 1000");
  const auto env = command_lines_tool_env(codex, "QIV_CODEX_BIN");
  // A short prompt would fit into the pipe and test only the wait for output; this one blocks the
  // write as well, which the limit must also end.
  auto run = codex_run(std::string(1 << 20, 'p'));
  run.limit = 1s;
  const auto out = cli_run_once(run, {}, kNow, env);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "codex error: no reply within 1s");
}

TEST(CliRunOnce, CancellationEndsTheProcessTree) {
  testing::TempDir temp;
  testing::FifoWitness witness(temp / "witness");
  // Descriptor 3 keeps the FIFO open for writing in the script and, by inheritance, in the
  // background `sleep`. The witness can therefore report the end only when both are gone.
  testing::FakeCliTool codex("codex", "exec 3>\"$WITNESS\"; sleep 1000 & echo started >&3; wait");
  const auto env = command_lines_tool_env(codex, "QIV_CODEX_BIN");
  ::setenv("WITNESS", witness.path().c_str(), 1);
  std::stop_source stop;
  std::optional<std::expected<ToolRunOutput, ModelError>> out;
  std::thread run([&] { out = cli_run_once(codex_run(), stop.get_token(), kNow, env); });
  // Waits until the script has started its `sleep`, so that the stop meets a whole process tree
  // and not a run that has yet to begin.
  EXPECT_EQ(witness.read_line(), "started");
  stop.request_stop();
  run.join();
  ::unsetenv("WITNESS");
  // The outer optional shows that the thread stored a result, the inner expected that this result
  // is an error. Reading it needs the join above.
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(is_cancelled(out->error()));
  EXPECT_TRUE(witness.all_gone());  // the script and its sleeping grandchild
}

TEST(CliRunOnce, ClaudeGetsALargeSystemPromptInAPrivateFile) {
  testing::FakeCliTool claude("claude", R"(
cat >/dev/null
for a in "$@"; do
  if [ "$prev" = "--system-prompt-file" ]; then cp "$a" "$FAKE_DIR/system"; stat -c %a "$a" > "$FAKE_DIR/mode"; fi
  prev="$a"
done
echo '{"result":"{\"action\":\"reply\",\"text\":\"ok\",\"tool_calls\":[]}","session_id":"s"}')");
  const auto env = command_lines_tool_env(claude, "QIV_CLAUDE_BIN");
  const std::string system(256 * 1024, 's');  // more than one argument may hold
  auto run = codex_run();
  run.target = kClaude;
  run.system = system;
  const auto out = cli_run_once(run, {}, kNow, env);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(claude.file("system") == system);  // not printed: 256 KiB
  EXPECT_EQ(claude.file("mode"), "600\n");
  const auto args = claude.args();
  const auto file = std::find(args.begin(), args.end(), "--system-prompt-file");
  ASSERT_NE(file, args.end());
  EXPECT_FALSE(std::filesystem::exists(*(file + 1)));
  // `std::find` compares whole arguments, so `--system-prompt-file` does not match here; only the
  // flag that would carry the text itself does.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--system-prompt"), args.end());
}

}  // namespace
}  // namespace qiv::model::cli
