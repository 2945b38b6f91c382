// The built qiv-desktop, run as a person runs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/choice.hpp"
#include "app/command_line.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using Args = std::vector<std::string>;

// What the server says of the address "nohost", after the runtime is built:
// a local mode that ends at once.
constexpr std::string_view kUnservable = "invalid socket address: nohost";
using qiv::testing::ProgramResult;
using qiv::testing::RunOptions;
using qiv::testing::TempDir;
using ::testing::HasSubstr;

// Runs the program with nothing of the caller's environment that it reads:
// HOME points into the test's folder and the working folder is `cwd` there.
class AppProgram : public ::testing::Test {
 protected:
  AppProgram() : mock_script_(dir_.write("mock-script.json", R"([{"content":"hello"}])")) {
    std::filesystem::create_directories(dir_ / "user");
    std::filesystem::create_directories(dir_ / "cwd");
  }

  RunOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    RunOptions o;
    o.env = {{"HOME", (dir_ / "user").string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"QIV_DEVIRIR_HOME", std::nullopt},
             {"QIV_ENTRY_URL", std::nullopt},
             {"QIV_ACCOUNT_OWNER_SUBJECT", std::nullopt},
             {"QIV_ACCOUNT_PAIRING_ISSUER", std::nullopt},
             {"QIV_ACCOUNT_PAIRING_JWKS_URL", std::nullopt},
             {"QIV_LOG", std::nullopt},
             // The runtime is built before the window or the server starts:
             // the scripted model lets it build without a model service.
             {"QIV_PROVIDER", "mock"},
             {"QIV_MODEL", std::nullopt},
             {"QIV_MOCK_SCRIPT", mock_script_.string()}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = dir_ / "cwd";
    return o;
  }

  ProgramResult run(const Args& args, std::map<std::string, std::optional<std::string>> env = {}) const {
    return qiv::testing::run_program(program(), args, options(std::move(env)));
  }

  static std::filesystem::path program() { return qiv::testing::built_program("app/qiv-desktop"); }

  // Serves on loopback, runs `meanwhile` (a shell text that sees the
  // program's first line as $line and its process as $pid) and interrupts it.
  ProgramResult serve_meanwhile(std::string_view meanwhile) const {
    const std::string script = std::string(R"(fifo="$1"; shift
mkfifo "$fifo" || exit 90
"$@" >"$fifo" & pid=$!
exec 3<"$fifo"
IFS= read -r line <&3 || exit 91
)") + std::string(meanwhile) + R"(
kill -INT "$pid"
cat <&3 >/dev/null
wait "$pid")";
    Args sh = {"-c", script, "sh", path("serve.fifo").string(), program().string(), "--serve", "--store",
               path("home").string()};
    auto o = options({{"QIV_DEVIRIR_HOME", path("env-home").string()}, {"QIV_STOP_GRACE_SECS", "0"}});
    o.timeout = std::chrono::seconds(60);
    return qiv::testing::run_program("/bin/sh", sh, o);
  }

  std::filesystem::path path(std::string_view relative) const { return dir_ / relative; }

  TempDir dir_;
  std::filesystem::path mock_script_;
};

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return qiv::testing::read_file(path);
}

TEST_F(AppProgram, PrintsTheUsageTextForHelp) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--help", "bogus"}, Args{"-psn_0_1", "--help"},
                           Args{"--serve", "--help", "--model"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string usage =
        "usage: qiv-desktop [--serve [addr | unix:/path] [--tokens]] [--model spec] [--project name] "
        "[--store dir] [--resume]\n"
        "       qiv-desktop --connect URL [--token T] | --local\n"
        "       qiv-desktop token create NAME | token list | token revoke NAME | token link NAME [MINUTES] | "
        "token pair [NAME] | token pair-mobile [NAME]\n";
    EXPECT_EQ(usage.size(), 317u);
    // The usage, then how to name one's own mock script and what the
    // program reads from its environment.
    EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
    const std::string more = r.out.substr(std::min(usage.size(), r.out.size()));
    for (const char* said : {"QIV_MOCK_SCRIPT=/path/script.json qiv-desktop --serve --model mock:script",
                             "Environment: QIV_MOCK_SCRIPT,", "OPENAI_API_KEY", "QIV_SECRETS_KEY", "QIV_LOG"}) {
      EXPECT_NE(more.find(said), std::string::npos) << said;
    }
  }
}

TEST_F(AppProgram, PrintsItsVersion) {
  for (const Args& args : {Args{"--version"}, Args{"--version", "--bogus"}, Args{"-psn_9", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "qiv-desktop " QIV_VERSION "\n");
  }
}

TEST_F(AppProgram, ReportsEachCommandLineFailureOnOneLine) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"bogus"}, "unknown argument `bogus`"},
      {{"bogus", "--help"}, "unknown argument `bogus`"},
      {{"-psn_1", "--store=x"}, "unknown argument `--store=x`"},
      {{"--resume", "token", "list"}, "unknown argument `token`"},
      {{"--model"}, "--model needs a value"},
      {{"--project"}, "--project needs a value"},
      {{"--store"}, "--store needs a value"},
      {{"--connect"}, "--connect needs a value"},
      {{"--token"}, "--token needs a value"},
      {{"--serve", "--"}, "unknown argument `--`"},
      {{"--serve", "--bogus"}, "unknown argument `--bogus`"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qiv-desktop: " + message + "\n");
  }
}

TEST_F(AppProgram, ChecksHostedPairingSettingsBeforeAnythingElse) {
  const std::map<std::string, std::optional<std::string>> all = {
      {"QIV_ACCOUNT_OWNER_SUBJECT", "sub"},
      {"QIV_ACCOUNT_ROUTE_ID", "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e"},
      {"QIV_ACCOUNT_PAIRING_ISSUER", "https://issuer.example"},
      {"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://issuer.example/v1/runtime-pairing/jwks"}};
  auto with = [&](std::string name, std::string value) {
    auto env = all;
    env[name] = std::move(value);
    return env;
  };
  const std::string store = path("home").string();
  struct Case {
    Args args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
    std::string warned = "";  // what the server said before it refused
  };
  const std::vector<Case> cases = {
      {{"--serve", "--store", store}, all, "hosted account pairing requires --serve ADDR --tokens"},
      {{"--tokens", "--store", store}, all, "hosted account pairing requires --serve ADDR --tokens"},
      {{"token", "list"}, all, "hosted account pairing requires --serve ADDR --tokens"},
      {{"--serve", "--tokens", "--store", store},
       {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://issuer.example"}},
       "hosted account pairing is incomplete; missing QIV_ACCOUNT_OWNER_SUBJECT, QIV_ACCOUNT_ROUTE_ID, "
       "QIV_ACCOUNT_PAIRING_JWKS_URL"},
      {{"--serve", "--tokens", "--store", store},
       with("QIV_ACCOUNT_ROUTE_ID", "0B5C7A2E-3F1D-4C8E-9A6B-2D4E6F8A0C1E"),
       "QIV_ACCOUNT_ROUTE_ID must be a lowercase UUID"},
      {{"--serve", "--tokens", "--store", store},
       with("QIV_ACCOUNT_PAIRING_ISSUER", "https://issuer.example/"),
       "QIV_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.warned + "qiv-desktop: " + c.err + "\n");
  }
}

// Each mode reaches its own hand-over; the parts not built yet say so and
// fail rather than act as if they ran.
TEST_F(AppProgram, HandsEachModeToItsOwnPart) {
  const std::string store = path("home").string();
  // Without a display the window says so (its own tests give it one).
  const std::string window = "the window needs a display, and none could be opened";
  const std::string connect =
      "--connect needs --token (or QIV_TOKEN): create one on the runtime with `qiv-desktop token create NAME`";
  const std::string token =
      "usage: qiv-desktop token create NAME | token list | token revoke NAME | token link NAME [MINUTES] | "
      "token pair [NAME] | token pair-mobile [--json] [NAME]";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--store", store}, window},
      {{"--store", store, "-psn_0_12345"}, window},
      {{"--store", store, "--connect", "https://o.example", "--local"}, window},
      {{"--store", store, "--connect", "https://o.example"}, connect},
      // --serve looks one argument ahead for its address.
      {{"--serve", "-x", "--store", store}, "invalid socket address: -x"},
      {{"--serve", "token", "--store", store}, "invalid socket address: token"},
      {{"--serve", "unix:/tmp/q.sock", "--store", store}, "a Unix socket serves with saved access tokens only"},
      {{"token"}, token},
      {{"token", "--help", "bogus"}, token},
      {{"token", "--version", "bogus"}, token},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args, {{"QIV_DEVIRIR_HOME", path("env-home").string()},
                        {"QIV_TOKEN", std::nullopt},
                        {"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qiv-desktop: " + message + "\n");
  }
}

// Started as the contained-run launcher, the program becomes the sandbox
// before anything of its start-up runs: a launcher that cannot start the
// run says so on one line and ends with 125, and a run with a mount plan
// starts its program inside.
TEST_F(AppProgram, BecomesTheContainedRunLauncher) {
  const struct {
    const char* name;
    Args args;
    const char* why;
  } refused[] = {
      {"a wrong line", {"--qiv-contained-run", "python"}, "expected: <folder> -- <program> [args]"},
      {"no mount plan", {"--qiv-contained-run", "/tmp", "--", "/usr/bin/id"},
       "no mount plan: QIV_CONTAINED_PLAN is not set"},
  };
  for (const auto& c : refused) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 125) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, std::string("QIV could not start the contained run: ") + c.why + "\n") << c.name;
  }

  const auto project = path("project");
  std::filesystem::create_directories(project);
  const auto plan = path("plan.json");
  std::ofstream(plan) << R"({"mounts":[{"kind":"read_write","path":")" << project.string() << R"("}],"chdir":")"
                      << project.string() << R"("})";
  auto inside = run({"--qiv-contained-run", project.string(), "--", "/usr/bin/id", "-u"},
                    {{"QIV_CONTAINED_PLAN", plan.string()}});
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(inside.out, "65534\n");
}

// Without an address --serve listens on loopback with a port the system
// picks, and serves until Ctrl-C.
TEST_F(AppProgram, ServesOnLoopbackUntilInterrupted) {
  const std::string store = path("home").string();
  const std::vector<Args> cases = {
      {"--store", store, "--serve"},
      {"--store", store, "--serve", "--connect", "https://o.example"},
      {"--serve", "--store", store},
      {"--serve", "--tokens", "--store", store},
  };
  int run_number = 0;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The shell starts the program, waits for its first line, interrupts it
    // and reports its exit code.
    const std::string script = R"(fifo="$1"; shift
mkfifo "$fifo" || exit 90
"$@" >"$fifo" & pid=$!
exec 3<"$fifo"
IFS= read -r line <&3 && printf '%s\n' "$line"
kill -INT "$pid"
cat <&3
wait "$pid")";
    Args sh = {"-c", script, "sh", path("out-" + std::to_string(run_number++) + ".fifo").string(),
               program().string()};
    sh.insert(sh.end(), args.begin(), args.end());
    auto o = options({{"QIV_DEVIRIR_HOME", path("env-home").string()}, {"QIV_STOP_GRACE_SECS", "0"}});
    o.timeout = std::chrono::seconds(60);
    auto r = qiv::testing::run_program("/bin/sh", sh, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_THAT(r.err, HasSubstr("stopping: letting work reach a safe point (up to 0s)"));
  }
}

// The served runtime's /health carries the same version as --version, so a
// linked computer or a device never sees a second number for one build.
TEST_F(AppProgram, HealthAndVersionNameOneVersion) {
  auto served = serve_meanwhile(R"(origin=${line%%/\?*}
origin=${origin%/}
curl -sS --max-time 20 "$origin/health")");
  ASSERT_FALSE(served.timed_out);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  const auto version = run({"--version"});
  ASSERT_TRUE(version.out.starts_with("qiv-desktop ")) << version.out;
  const std::string number = version.out.substr(12, version.out.size() - 13);
  EXPECT_EQ(served.out, "{\"ok\":true,\"version\":\"" + number + "\"}");
}

// A served runtime never maps the window's stack: the module that holds it,
// GTK and WebKit are opened only for a window. Nor, until a request or the
// credential store needs them, libcurl (and the TLS, Kerberos and LDAP
// libraries it brings) or libsecret and glib.
TEST_F(AppProgram, ServesWithoutLoadingTheWindowStack) {
  auto r = serve_meanwhile(R"(cat "/proc/$pid/maps")");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_THAT(r.out, HasSubstr("qiv-desktop")) << "the maps were read";
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "qiv-desktop-window", "libcurl",
                              "libgnutls", "libkrb5", "libsecret", "libglib"})
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(library))) << library;
}

// The window program is the one beside qiv-desktop: a copy of qiv-desktop
// alone in a folder answers and serves by itself, and says so when a command
// line asks it for the window it cannot start.
TEST_F(AppProgram, OpensTheWindowThroughTheWindowProgramBesideIt) {
  std::filesystem::create_directories(path("alone"));
  const auto lone = path("alone") / "qiv-desktop";
  // A second name for the same file where the folders share a disk: the
  // program is over 500 MB in a sanitizer build, and a copy of it beside the
  // suite's other runs is what fills a nearly full disk.
  std::error_code linked;
  std::filesystem::create_hard_link(program(), lone, linked);
  if (linked) std::filesystem::copy_file(program(), lone);
  const auto env = options({{"QIV_DEVIRIR_HOME", path("env-home").string()}});
  auto version = qiv::testing::run_program(lone, {"--version"}, env);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string(kVersionText) + "\n");
  auto window = qiv::testing::run_program(lone, {"--store", path("home").string()}, env);
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_EQ(window.err, "qiv-desktop: the window cannot be started: " + (path("alone") / "qiv-desktop-window").string() +
                            ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(path("home"))) << "nothing was opened before the hand-over";
}

// Where devirir.json lands when --model saves it shows which home folder won.
// In the table "@" stands for a fresh folder of each case, whose "user" is
// HOME and whose "cwd" is the working folder.
TEST_F(AppProgram, SettlesTheHomeFolderInItsOrder) {
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    Args args;
    Env env;
    std::string home;  // where devirir.json must be
  };
  const std::vector<Case> cases = {
      {"--store wins", {"--store", "@/store"}, {{"QIV_DEVIRIR_HOME", "@/env"}}, "@/store"},
      {"--store as given, relative to the working folder", {"--store", "rel/dir"}, {}, "@/cwd/rel/dir"},
      {"QIV_DEVIRIR_HOME", {}, {{"QIV_DEVIRIR_HOME", "@/env"}, {"XDG_DATA_HOME", "@/xdg"}}, "@/env"},
      {"QIV_DEVIRIR_HOME set but empty: the working folder", {}, {{"QIV_DEVIRIR_HOME", ""}}, "@/cwd"},
      {"an absolute XDG_DATA_HOME", {}, {{"XDG_DATA_HOME", "@/xdg"}}, "@/xdg/dev.dulsa.devirir"},
      {"a relative XDG_DATA_HOME is ignored", {}, {{"XDG_DATA_HOME", "xdg"}}, "@/user/.local/share/dev.dulsa.devirir"},
      {"an empty XDG_DATA_HOME is ignored", {}, {{"XDG_DATA_HOME", ""}}, "@/user/.local/share/dev.dulsa.devirir"},
      {"the user's data folder", {}, {}, "@/user/.local/share/dev.dulsa.devirir"},
      {"no data folder at all", {}, {{"HOME", std::nullopt}}, "@/cwd/.qiv-desktop"},
      {"a relative HOME gives no data folder", {}, {{"HOME", "user"}}, "@/cwd/.qiv-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto at = [&](const std::string& text) {
      return text.starts_with("@") ? dir.path().string() + text.substr(1) : text;
    };
    std::filesystem::create_directories(dir / "user");
    std::filesystem::create_directories(dir / "cwd");

    Args args;
    for (const auto& a : c.args) args.push_back(at(a));
    args.insert(args.end(), {"--serve", "nohost", "--model", "mock:m"});
    RunOptions o = options({{"HOME", at("@/user")}});
    o.cwd = dir / "cwd";
    for (const auto& [k, v] : c.env) o.env[k] = v ? std::optional(at(*v)) : std::nullopt;

    auto r = qiv::testing::run_program(program(), args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "qiv-desktop: " + std::string(kUnservable) + "\n");

    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.path().filename() == "devirir.json") found.push_back(e.path());
    }
    EXPECT_EQ(found, std::vector<std::filesystem::path>{std::filesystem::path(at(c.home)) / "devirir.json"});
  }
}

TEST_F(AppProgram, SavesAGoodModelBeforeAnythingElseHappens) {
  const auto home = path("home");
  dir_.write("home/devirir.json", R"({"project": "Kept", "theme": "dark"})");
  auto r = run({"--serve", "nohost", "--model", "  openai:gpt  ", "--store", home.string()});
  EXPECT_EQ(r.exit_code, 1);  // nothing is served there, but the choice is saved first
  EXPECT_EQ(file_bytes(home / "devirir.json"), "{\n  \"model\": \"openai:gpt\",\n  \"project\": \"Kept\"\n}");
}

TEST_F(AppProgram, LeavesDevirirJsonUntouchedWhenTheModelIsRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no home folder at all
    Args model;
    std::string err;
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::string unknown =
      "unknown provider (use ollama|openai|anthropic|opencode-go|claude|codex|mock, or a named endpoint)";
  const std::vector<Case> cases = {
      {"no colon", R"({"model": "mock:b", "project": "P"})", {"--model", " nocolon "},
       "a model is `provider:model`, got `nocolon`"},
      {"an option taken as the spec", R"({"model": "mock:b"})", {"--model", "--help"},
       "a model is `provider:model`, got `--help`"},
      {"no colon and no home folder yet", std::nullopt, {"--model", "x"}, "a model is `provider:model`, got `x`"},
      {"an Ollama tag of a QIV_PROVIDER no back end serves", R"({"model": "mock:b"})",
       {"--serve", "--model", "qwen3:4b"}, "bogus error: " + unknown, {{"QIV_PROVIDER", "bogus"}}},
      {"QIV_PROVIDER no back end serves", R"({"model": "mock:b"})", {"--serve", "--model", "mock:c"},
       "bogus error: " + unknown, {{"QIV_PROVIDER", "bogus"}}},
      {"QIV_PROVIDER alone", std::nullopt, {"--serve"}, "bogus error: " + unknown, {{"QIV_PROVIDER", "bogus"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto home = dir / "home";
    if (c.file) dir.write("home/devirir.json", *c.file);
    Args args = c.model;
    args.insert(args.end(), {"--store", home.string()});
    auto r = run(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "qiv-desktop: " + c.err + "\n");
    if (c.file) {
      EXPECT_EQ(file_bytes(home / "devirir.json"), c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(home));
    }
  }
}

// A remembered model that cannot be served never stops a start: the model
// chosen with its key in the environment, started again as `make run` starts
// it with no key anywhere; and models remembered that lack their key, their
// tool or their account, or that their provider does not list. The runtime
// is built each time, and only then does the unservable address end the run.
TEST_F(AppProgram, ARememberedModelThatCannotBeServedNeverStopsTheStart) {
  const std::string served = "qiv-desktop: " + std::string(kUnservable) + "\n";
  const std::map<std::string, std::optional<std::string>> no_keys = {
      {"OPENAI_API_KEY", std::nullopt}, {"ANTHROPIC_API_KEY", std::nullopt},
      {"OPENCODE_GO_API_KEY", std::nullopt}, {"QIV_ENDPOINTS", std::nullopt},
      {"QIV_CLAUDE_BIN", "/nonexistent/claude"}, {"QIV_MOCK_SCRIPT", std::nullopt}};
  {
    const auto home = path("chosen");
    auto with_key = no_keys;
    with_key["OPENAI_API_KEY"] = "sk-test-0123456789abcdefghij";
    auto chosen = run({"--serve", "nohost", "--model", "openai:gpt-4o-mini", "--store", home.string()}, with_key);
    ASSERT_EQ(chosen.err, served);
    auto again = run({"--serve", "nohost", "--store", home.string()}, no_keys);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, served);
    EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("openai:gpt-4o-mini", std::nullopt));
  }
  for (const char* remembered : {"anthropic:claude-sonnet-5-5", "opencode-go:not-a-listed-model", "claude:sonnet",
                                 "openai~00000000-0000-0000-0000-000000000000:gpt-5", "mock:unscripted"}) {
    SCOPED_TRACE(remembered);
    TempDir dir;
    const auto home = dir / "home";
    dir.write("home/devirir.json", choice_file_text(remembered, std::nullopt));
    auto started = run({"--serve", "nohost", "--store", home.string()}, no_keys);
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_EQ(started.err, served);
  }
}

// A text before ":" that names no provider is part of the model: an Ollama
// tag named alone is the present provider's (Ollama at start), saved as
// typed and built, whether it comes from --model or was saved before.
TEST_F(AppProgram, AnOllamaTagWithoutItsProviderIsAModelOfThePresentProvider) {
  for (const char* spec : {"qwen3:4b", "bogus:x"}) {
    SCOPED_TRACE(spec);
    TempDir dir;
    const auto home = dir / "home";
    dir.write("home/devirir.json", R"({"model": "mock:b"})");
    auto named = run({"--serve", "nohost", "--model", spec, "--store", home.string()});
    EXPECT_EQ(named.exit_code, 1);
    EXPECT_EQ(named.err, "qiv-desktop: " + std::string(kUnservable) + "\n");
    EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text(spec, std::nullopt));
    auto saved = run({"--serve", "nohost", "--store", home.string()});
    EXPECT_EQ(saved.err, "qiv-desktop: " + std::string(kUnservable) + "\n");
  }
}

// The person's --model works even over a torn devirir.json: the torn file is
// moved aside, and the log names both files.
TEST_F(AppProgram, SetsAsideADevirirJsonThatIsNotJsonAndSaves) {
  const auto home = path("home");
  const std::string garbage = "{\"model\": \"a:b\", \"proj";
  dir_.write("home/devirir.json", garbage);
  auto r = run({"--serve", "nohost", "--model", "mock:d", "--store", home.string()});
  EXPECT_EQ(r.err, "qiv-desktop: " + std::string(kUnservable) + "\n");
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("mock:d", std::nullopt));
  EXPECT_EQ(file_bytes(home / "devirir.json.bad-1"), garbage);
  const auto log = file_bytes(home / "qiv.log").value_or("");
  EXPECT_THAT(log, HasSubstr("devirir.json was not JSON; it was set aside"));
  EXPECT_THAT(log, HasSubstr("path=" + (home / "devirir.json").string()));
  EXPECT_THAT(log, HasSubstr("set_aside_as=" + (home / "devirir.json.bad-1").string()));
}

// Whatever sits where a file of the home folder belongs, the program says
// what and where on its one line, soon, and touches nothing behind it.
TEST_F(AppProgram, RefusesHostileFilesInTheHomeFolder) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::filesystem::path&)> plant;
    const char* says;
  };
  const auto victim = path("victim");
  const auto link_to_victim = [&](const std::filesystem::path& at) { std::filesystem::create_symlink(victim, at); };
  const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const auto dev_zero = [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); };
  const auto huge = [](const std::filesystem::path& at) {
    std::ofstream(at) << "{";
    std::filesystem::resize_file(at, 100'000'000);
  };
  const Case cases[] = {
      {"linked settings", "devirir.json", link_to_victim, "devirir.json is a symbolic link"},
      {"FIFO settings", "devirir.json", fifo, "devirir.json is a FIFO"},
      {"settings linked to /dev/zero", "devirir.json", dev_zero, "devirir.json is a symbolic link"},
      {"100 MB of settings", "devirir.json", huge, "devirir.json is larger than 1048576 bytes"},
      {"linked log", "qiv.log", link_to_victim, "qiv.log is a symbolic link"},
      {"FIFO log", "qiv.log", fifo, "qiv.log is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    dir_.write("victim", "precious");
    c.plant(home / c.file);
    const auto planted = std::filesystem::symlink_status(home / c.file).type();
    auto o = options();
    o.timeout = std::chrono::seconds(20);
    auto r = qiv::testing::run_program(program(), {"--serve", "nohost", "--model", "mock:b", "--store", home.string()}, o);
    EXPECT_FALSE(r.timed_out) << "the program hung";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("qiv-desktop: " + home.string() + "/" + c.file));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(file_bytes(victim), "precious");
    EXPECT_EQ(std::filesystem::symlink_status(home / c.file).type(), planted) << "replaced";
  }
}

// Another process holds the settings lock: the program waits a bounded time,
// then says which file it waited for.
TEST_F(AppProgram, GivesUpOnASettingsLockHeldElsewhere) {
  const auto home = path("home");
  std::filesystem::create_directories(home);
  const int held = ::open((home / "devirir.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto o = options();
  o.timeout = std::chrono::seconds(60);
  auto r = qiv::testing::run_program(program(), {"--serve", "nohost", "--model", "mock:b", "--store", home.string()}, o);
  ::close(held);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qiv-desktop: another process holds the lock " + (home / "devirir.json.lock").string() +
                       "; gave up after 5000 ms\n");
  EXPECT_FALSE(std::filesystem::exists(home / "devirir.json"));
}

TEST_F(AppProgram, MakesTheHomeFolderAndItsFilesPrivate) {
  const mode_t old_mask = ::umask(022);
  const auto home = path("home");
  auto first = run({"--serve", "nohost", "--model", "mock:b", "--store", home.string()});
  auto second = run({"--serve", "nohost", "--store", home.string()});  // the home exists now: the log starts
  ::umask(old_mask);
  EXPECT_EQ(first.err, "qiv-desktop: " + std::string(kUnservable) + "\n");
  EXPECT_EQ(second.err, first.err);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(home), 0700u);
  for (const char* file : {"devirir.json", "devirir.json.lock", "qiv.log"}) EXPECT_EQ(mode(home / file), 0600u) << file;

  // A folder the person opened up stays open, and the log says so.
  const auto wide = path("wide");
  std::filesystem::create_directories(wide);
  ::chmod(wide.c_str(), 0755);
  EXPECT_EQ(run({"--serve", "nohost", "--store", wide.string()}).err, first.err);
  EXPECT_EQ(mode(wide), 0755u);
  EXPECT_THAT(file_bytes(wide / "qiv.log").value_or(""), HasSubstr("the home folder can be read by other users"));
}

TEST_F(AppProgram, EscapesControlCharactersOfArgumentsInItsMessage) {
  auto r = run({"\x1b]0;x\a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qiv-desktop: unknown argument `\\x1b]0;x\\x07`\n");
  auto c1 = run({"a\u009b31mb"});
  EXPECT_EQ(c1.err, "qiv-desktop: unknown argument `a\\u009b31mb`\n");
}

TEST_F(AppProgram, HelpAndVersionFailWhenTheOutputCannotBeWritten) {
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    auto r = qiv::testing::run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", program().string(), flag},
                                       options());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "qiv-desktop: cannot write to the standard output\n");
  }
}

// Several programs saving their --model into one home folder at once: a
// reader beside them only ever finds a whole file, and no temporary file is
// left behind. Each then builds its runtime in that folder, where only one
// process at a time may hold the store.
TEST_F(AppProgram, ConcurrentSettersNeverLeaveATornFile) {
  const auto home = path("home");
  const auto file = home / "devirir.json";
  constexpr int kPrograms = 6, kRuns = 4;

  std::atomic<bool> running{true};
  std::thread reader([&] {
    while (running.load()) {
      auto text = file_bytes(file);
      if (!text) continue;
      auto parsed = parse_json(*text);
      ASSERT_TRUE(parsed.has_value()) << "torn file: " << *text;
      ASSERT_EQ(*text, choice_file_text(json_nonblank_text(*parsed, "model"), std::nullopt));
    }
  });
  std::vector<std::thread> programs;
  for (int p = 0; p < kPrograms; ++p) {
    programs.emplace_back([&, p] {
      for (int i = 0; i < kRuns; ++i) {
        auto r = run({"--serve", "nohost", "--model", "mock:p" + std::to_string(p) + "-" + std::to_string(i), "--store",
                      home.string()});
        EXPECT_THAT(r.err, ::testing::AnyOf(::testing::Eq("qiv-desktop: " + std::string(kUnservable) + "\n"),
                                            HasSubstr("is using the store at " + home.string())));
      }
    });
  }
  for (auto& t : programs) t.join();
  running = false;
  reader.join();

  auto final_text = file_bytes(file);
  ASSERT_TRUE(final_text.has_value());
  auto parsed = parse_json(*final_text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_THAT(json_nonblank_text(*parsed, "model").value_or(""), ::testing::MatchesRegex("mock:p[0-9]-3"));
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("devirir.json")) {
      EXPECT_THAT(name, ::testing::AnyOf("devirir.json", "devirir.json.lock"));
    }
  }
}

}  // namespace
}  // namespace qiv::app
