/*
 * Runs the whole entry in process, with every subsystem behind the seams replaced by a recorder,
 * and checks the exit code, both output streams and the order of the hand-overs. A test scripts a
 * FakeSeams, passes it to run_entry, which calls devirir_main with in-memory streams and a map as
 * the environment, and then reads back what the fake kept. Argument scanning, the choice of home
 * folder, devirir.json and the sealed secret store are the real ones, so the tests work in
 * temporary folders and also check the files left there. One table covers what a local launch
 * receives, another how outcomes are printed.
 */
#include "app/entry.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Seams that record what the entry handed over and answer as scripted.
struct FakeSeams {
  // Names in the order the seams were called. Comparing the whole list proves both that a step ran
  // and that nothing after an early end did.
  Calls calls;
  std::optional<LocalLaunch> launch;
  std::optional<ConnectRequest> connect_request;
  std::optional<OtherRuntime> remote;
  std::optional<std::pair<std::filesystem::path, Args>> token_call;

  // The outer level is the failure, the inner one the answer: an empty optional means this process
  // is not a child and the entry goes on, while a number ends it with that exit code.
  std::expected<std::optional<int>, EntryError> child = std::optional<int>();
  std::expected<std::optional<HostedPairing>, EntryError> pairing = std::optional<HostedPairing>();
  TokenCommandOutcome token_outcome;
  // With no notice set, the entry goes on to this computer's runtime and writes nothing to the
  // error stream.
  std::expected<ConnectDecision, EntryError> decision = ThisComputer{};
  std::expected<int, EntryError> remote_code = 0;
  // Default construction of an expected without a value type is success, so a server stops cleanly
  // unless a test scripts an error.
  std::expected<void, EntryError> served;
  std::expected<int, EntryError> window_code = 0;
  std::optional<std::string> model_refusal;

  // The functions returned hold a pointer to this object, so the fake must stay alive and in place
  // while they are used. Answers are read when a seam is called, not when this runs.
  EntrySeams seams() {
    EntrySeams s;
    s.contained_run_child = [this](std::span<const std::string>) {
      calls.push_back("child");
      return child;
    };
    s.attach_parent_console = [this] { calls.push_back("attach"); };
    // Leaves no entry in calls, so the expected lists do not show when the model is checked. The
    // entry asks after the connection decision and before it loads devirir.json.
    s.model_refusal = [this](const std::optional<std::string>&) { return model_refusal; };
    s.hosted_pairing = [this] {
      calls.push_back("pairing");
      return pairing;
    };
    s.token_command = [this](const std::filesystem::path& home, const Args& args) {
      calls.push_back("token");
      token_call.emplace(home, args);
      return token_outcome;
    };
    s.connect_remote = [this](const ConnectRequest& request) {
      calls.push_back("connect");
      // Stored before the answer is given, so the request can be checked even when the scripted
      // decision is an error or another runtime.
      connect_request = request;
      return decision;
    };
    s.open_remote_window = [this](const OtherRuntime& runtime) {
      calls.push_back("remote");
      remote = runtime;
      return remote_code;
    };
    s.serve = [this](const LocalLaunch& l) {
      calls.push_back("serve");
      // A copy, because the entry's own LocalLaunch is gone once devirir_main returns and the
      // tests look at it after that.
      launch = l;
      return served;
    };
    s.run_window = [this](const LocalLaunch& l) {
      calls.push_back("window");
      launch = l;
      return window_code;
    };
    return s;
  }
};

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// Takes the fake by reference so that what the seams record is visible to the caller. Two separate
// streams let a test tell a result from a failure line.
RunResult run_entry(FakeSeams& fake, const Args& args, const Env& env) {
  EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering compares only std::string keys, so the view is turned into one
    // for the lookup. A missing name gives nullopt, which the entry treats differently from a
    // variable that is set but blank.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::ostringstream out, err;
  int code = devirir_main(args, lookup, fake.seams(), out, err);
  return {code, out.str(), err.str()};
}

// The cause shows up in the printed line after the message: "no disk" with cause "full" reads "no
// disk: full", and kind build also puts "opening HOME: " in front.
EntryError error_with_cause(EntryErrorKind kind, std::string message, std::string cause) {
  return EntryError(kind, std::move(message)).because(std::move(cause));
}

LaunchOptions launch_options(std::optional<std::string> model, std::optional<std::string> project, bool resume = false) {
  LaunchOptions o;
  o.model = std::move(model);
  o.project = std::move(project);
  o.resume = resume;
  return o;
}

// The null verifier is enough here, since the entry checks only whether pairing settings are
// present and passes them on.
const HostedPairing kPairing{.route_id = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e", .owner_subject = "sub", .verifier = nullptr};

TEST(EntryHandOver, GivesTheLocalRuntimeWhatTheCommandLineAndTheChoiceSay) {
  struct Case {
    std::string name;
    Args args;
    Env env;
    std::optional<std::string> saved_file;
    std::optional<HostedPairing> pairing;
    // Served cases have no "connect": with --serve the entry never asks about another runtime,
    // even when --connect is given.
    Calls calls;
    // Model and project are expected exactly as typed, so " a:b " keeps its spaces; an empty value
    // means neither the command line nor devirir.json named anything.
    LaunchOptions options;
    std::optional<std::string> serve;
    bool tokens = false;
    std::optional<std::string> entry_url;
  };
  const std::vector<Case> cases = {
      {"no options: this computer in a window", {}, {}, std::nullopt, std::nullopt,
       {"child", "attach", "pairing", "connect", "window"}, {}, std::nullopt, false, std::nullopt},
      {"model and project from devirir.json", {}, {}, R"({"model": "s:m", "project": "SP"})", std::nullopt,
       {"child", "attach", "pairing", "connect", "window"}, launch_options("s:m", "SP"), std::nullopt, false,
       std::nullopt},
      {"options as typed win over the saved choice",
       {"--model", " a:b ", "--project", " P ", "--resume"}, {}, R"({"model": "s:m", "project": "SP"})", std::nullopt,
       {"child", "attach", "pairing", "connect", "window"},
       launch_options(" a:b ", " P ", true), std::nullopt, false, std::nullopt},
      {"served with tokens and an entry url", {"--serve", "--tokens"}, {{"QIV_ENTRY_URL", " \thttps://e.example/ "}},
       std::nullopt, std::nullopt, {"child", "attach", "pairing", "serve"}, {}, "127.0.0.1:0", true,
       "https://e.example/"},
      {"a blank entry url is none", {"--serve", "--tokens"}, {{"QIV_ENTRY_URL", " \t "}}, std::nullopt, std::nullopt,
       {"child", "attach", "pairing", "serve"}, {}, "127.0.0.1:0", true, std::nullopt},
      {"the entry url needs --tokens", {"--serve", "unix:/tmp/q.sock"}, {{"QIV_ENTRY_URL", "https://e.example/"}},
       std::nullopt, std::nullopt, {"child", "attach", "pairing", "serve"}, {}, "unix:/tmp/q.sock", false,
       std::nullopt},
      {"serving ignores --connect", {"--serve", "--connect", "https://o.example", "--token", "t"}, {}, std::nullopt,
       std::nullopt, {"child", "attach", "pairing", "serve"}, {}, "127.0.0.1:0", false, std::nullopt},
      {"hosted pairing with --serve and --tokens", {"--tokens", "--serve", "0.0.0.0:8080"}, {}, std::nullopt,
       kPairing, {"child", "attach", "pairing", "serve"}, {}, "0.0.0.0:8080", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qiv::testing::TempDir home;
    // Has to be in place before the run, because the entry loads the saved choice while it starts.
    if (c.saved_file) home.write("devirir.json", *c.saved_file);
    FakeSeams fake;
    fake.pairing = c.pairing;
    Args args = c.args;
    // Added after the case's own arguments, so each run uses its own fresh folder and a choice
    // saved by one case cannot reach the next.
    args.insert(args.end(), {"--store", home.path().string()});

    auto result = run_entry(fake, args, c.env);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fake.calls, c.calls);
    // Stops the test here when nothing was launched, since the next line dereferences the record.
    ASSERT_TRUE(fake.launch.has_value());
    const LocalLaunch& launch = *fake.launch;
    EXPECT_EQ(launch.home, home.path());
    EXPECT_EQ(launch.options, c.options);
    EXPECT_EQ(launch.serve, c.serve);
    EXPECT_EQ(launch.tokens, c.tokens);
    EXPECT_EQ(launch.access_file, c.tokens ? std::optional(home / "access.json") : std::nullopt);
    EXPECT_EQ(launch.entry_url, c.entry_url);
    EXPECT_EQ(launch.hosted_pairing, c.pairing);
    ASSERT_NE(launch.choice, nullptr);
    EXPECT_EQ(launch.choice->path(), home / "devirir.json");
    // Filled only in the windowed cases. None of those passes --connect, so the address must be
    // empty.
    if (fake.connect_request) {
      EXPECT_EQ(fake.connect_request->home, home.path());
      EXPECT_EQ(fake.connect_request->connect, std::nullopt);
    }
  }
}

TEST(EntryHandOver, PrintsEachOutcomeAndEndsWithItsCode) {
  struct Case {
    std::string name;
    Args args;
    // Changes a fresh fake just before the run; an empty function keeps the default answers.
    std::function<void(FakeSeams&)> script;
    int code;
    std::string out;
    std::string err;  // "{home}" stands for the home folder
    Calls calls;
    // True once the start has got as far as saving the named model, whatever happens later: a
    // failed build still leaves the file, while a refused connection or another runtime ends the
    // start before the save.
    bool model_saved;
  };
  const Args model = {"--model", "a:b"};
  // The first list is taken by value, so the shared model arguments stay unchanged for the other
  // cases.
  auto plus = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Calls local_window = {"child", "attach", "pairing", "connect", "window"};
  const Calls local_serve = {"child", "attach", "pairing", "serve"};
  const std::vector<Case> cases = {
      {"the window's own code", model, [](FakeSeams& f) { f.window_code = 7; }, 7, "", "", local_window, true},
      {"a failed build names the home folder", model,
       [](FakeSeams& f) { f.window_code = std::unexpected(error_with_cause(EntryErrorKind::build, "no disk", "full")); },
       1, "", "qiv-desktop: opening {home}: no disk: full\n", local_window, true},
      {"a server that stopped cleanly", plus({"--serve"}, model), [](FakeSeams&) {}, 0, "", "", local_serve, true},
      {"a server failure with its causes", plus({"--serve"}, model),
       [](FakeSeams& f) { f.served = std::unexpected(error_with_cause(EntryErrorKind::serve, "bind", "in use")); }, 1,
       "", "qiv-desktop: bind: in use\n", local_serve, true},
      {"a secret store that does not open", plus({"--serve", "--tokens"}, model),
       [](FakeSeams& f) { f.served = std::unexpected(EntryError(EntryErrorKind::secret_store, "no key")); }, 1, "",
       "qiv-desktop: no key\n", local_serve, true},
      {"a refused connection", plus({"--connect", "ftp://x"}, model),
       [](FakeSeams& f) { f.decision = std::unexpected(EntryError(EntryErrorKind::connect, "`ftp://x` is not an address")); },
       1, "", "qiv-desktop: `ftp://x` is not an address\n", {"child", "attach", "pairing", "connect"}, false},
      {"a half-saved connection's notice comes before this computer's window", model,
       [](FakeSeams& f) { f.decision = ThisComputer{.notice = "qiv-desktop: the saved connection to u has no token"}; },
       0, "", "qiv-desktop: the saved connection to u has no token\n", local_window, true},
      {"another runtime is announced and nothing local is opened", model,
       [](FakeSeams& f) {
         f.decision = OtherRuntime{.url = "https://o.example", .token = "tok"};
         f.remote_code = 3;
       },
       3, "", "qiv-desktop: the window opens on https://o.example (`--local` for this computer's runtime)\n",
       {"child", "attach", "pairing", "connect", "remote"}, false},
      {"token output", {"token", "list"},
       [](FakeSeams& f) { f.token_outcome = {TokenCommandOutcome::Kind::output, "a\nb"}; }, 0, "a\nb\n", "",
       {"child", "attach", "pairing", "token"}, false},
      {"token output with failure", {"token", "link", "x"},
       [](FakeSeams& f) { f.token_outcome = {TokenCommandOutcome::Kind::output_failure, R"({"error":"down"})"}; }, 1,
       "{\"error\":\"down\"}\n", "", {"child", "attach", "pairing", "token"}, false},
      {"token output with failure and its reason", {"token", "pair-mobile", "--json", " "},
       [](FakeSeams& f) {
         f.token_outcome = {TokenCommandOutcome::Kind::output_failure, R"({"error":"fail"})", "a device needs a name"};
       },
       1, "{\"error\":\"fail\"}\n", "qiv-desktop: a device needs a name\n", {"child", "attach", "pairing", "token"},
       false},
      {"token failure", {"token", "revoke"},
       [](FakeSeams& f) { f.token_outcome = {TokenCommandOutcome::Kind::failure, "no such token"}; }, 1, "",
       "qiv-desktop: no such token\n", {"child", "attach", "pairing", "token"}, false},
      {"a contained-run child ends before anything is read", {"bogus"}, [](FakeSeams& f) { f.child = 42; }, 42, "", "",
       {"child"}, false},
      {"a contained-run child that cannot start", {"bogus"},
       [](FakeSeams& f) { f.child = std::unexpected(EntryError(EntryErrorKind::unavailable, "no child here")); }, 1,
       "", "qiv-desktop: no child here\n", {"child"}, false},
      {"incomplete hosted pairing", plus({"--serve", "--tokens"}, model),
       [](FakeSeams& f) { f.pairing = std::unexpected(EntryError(EntryErrorKind::hosted_pairing, "missing X")); }, 1,
       "", "qiv-desktop: missing X\n", {"child", "attach", "pairing"}, false},
      {"hosted pairing without --tokens", plus({"--serve"}, model), [](FakeSeams& f) { f.pairing = kPairing; }, 1, "",
       "qiv-desktop: hosted account pairing requires --serve ADDR --tokens\n", {"child", "attach", "pairing"}, false},
      {"hosted pairing stops the token command", {"token", "list"}, [](FakeSeams& f) { f.pairing = kPairing; }, 1, "",
       "qiv-desktop: hosted account pairing requires --serve ADDR --tokens\n", {"child", "attach", "pairing"}, false},
      {"a model without a colon", {"--model", "--help"}, [](FakeSeams&) {}, 1, "",
       "qiv-desktop: a model is `provider:model`, got `--help`\n", {"child", "attach", "pairing", "connect"}, false},
      {"an argument error comes before the hand-over", {"--resume", "bogus", "--help"}, [](FakeSeams&) {}, 1, "",
       "qiv-desktop: unknown argument `bogus`\n", {"child", "attach"}, false},
      {"help", {"--help", "bogus"}, [](FakeSeams&) {}, 0, std::string(kUsageText) + std::string(kHelpEnvironmentText), "", {"child", "attach"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qiv::testing::TempDir dir;
    // Named but not created, so a devirir.json found here afterwards can only come from this run.
    const auto home = dir / "home";
    FakeSeams fake;
    c.script(fake);

    // The folder is given through the environment because everything after `token` belongs to that
    // command, where an added --store would be passed on instead of choosing the home.
    auto result = run_entry(fake, c.args, {{"QIV_DEVIRIR_HOME", home.string()}});
    std::string err = c.err;
    // Replaces the first placeholder only; 6 is the length of "{home}". The real path is known
    // only once the temporary folder exists.
    if (auto at = err.find("{home}"); at != std::string::npos) err.replace(at, 6, home.string());
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(fake.calls, c.calls);
    // The save runs on another thread, but devirir_main waits for it on every way out, so the
    // file's presence is settled by now.
    EXPECT_EQ(std::filesystem::exists(home / "devirir.json"), c.model_saved);
  }
}

// --tokens opens the home folder's sealed secrets before anything is served,
// and one that cannot open them ends the start.
TEST(EntryHandOver, OpensTheSealedSecretsWithTokens) {
  qiv::testing::TempDir dir;
  const auto home = dir / "home";
  FakeSeams fake;
  // This goes through the real secret store, not a scripted error. The key is refused before the
  // serve seam is reached, which is why the calls end at "pairing".
  auto refused = run_entry(fake, {"--serve", "--tokens", "--store", home.string()}, {{"QIV_SECRETS_KEY", "short"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "qiv-desktop: secret store: QIV_SECRETS_KEY must be 32 bytes in base64 (openssl rand -base64 32)\n");
  EXPECT_EQ(fake.calls, (Calls{"child", "attach", "pairing"}));

  FakeSeams served;
  // Same home folder as the refused start, now without a key in the environment: the start
  // succeeds and a key file is in the folder.
  auto opened = run_entry(served, {"--serve", "--tokens", "--store", home.string()}, {});
  EXPECT_EQ(opened.code, 0) << opened.err;
  ASSERT_TRUE(served.launch && served.launch->secrets);
  EXPECT_TRUE(std::filesystem::exists(home / "secrets.key"));
  // Used after the entry has returned: the recorded launch still holds the opened store. The fake
  // is declared after the folder, so it is destroyed before it.
  ASSERT_TRUE(served.launch->secrets->put("api-key:openai", "sk-test"));
  EXPECT_TRUE(std::filesystem::exists(home / "secrets.enc"));

  // Without --tokens no sealed file is opened: the keyring keeps the secrets.
  FakeSeams window;
  run_entry(window, {"--store", (dir / "other").string()}, {});
  ASSERT_TRUE(window.launch);
  EXPECT_EQ(window.launch->secrets, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "other" / "secrets.key"));
}

TEST(EntryHandOver, PassesTheTokenArgumentsAndTheHomeFolder) {
  qiv::testing::TempDir dir;
  FakeSeams fake;
  fake.token_outcome = {TokenCommandOutcome::Kind::output, "ok"};
  // `--help` and `--store x` come after `token`, so they neither print the usage nor move the home
  // folder, which still comes from the environment.
  auto result = run_entry(fake, {"token", "--help", "--store", "x"}, {{"QIV_DEVIRIR_HOME", (dir / "h").string()}});
  EXPECT_EQ(result.code, 0);
  ASSERT_TRUE(fake.token_call.has_value());
  EXPECT_EQ(fake.token_call->first, dir / "h");
  // The word `token` itself is not part of what the command receives.
  EXPECT_EQ(fake.token_call->second, (Args{"--help", "--store", "x"}));
}

TEST(EntryHandOver, AsksAboutAnotherRuntimeWithTheConnectOptions) {
  qiv::testing::TempDir dir;
  FakeSeams fake;
  fake.decision = OtherRuntime{.url = "https://o.example", .token = "T"};
  // --connect and --local are given together on purpose: the entry does not choose between them
  // but hands both to the seam.
  run_entry(fake, {"--connect", "https://o.example/", "--token", "T", "--local", "--store", dir.path().string()}, {});
  ASSERT_TRUE(fake.connect_request.has_value());
  EXPECT_EQ(fake.connect_request->home, dir.path());
  // The address arrives as typed, with its trailing slash; the window opens on the url from the
  // decision, not on this one.
  EXPECT_EQ(fake.connect_request->connect, "https://o.example/");
  EXPECT_EQ(fake.connect_request->token, "T");
  EXPECT_TRUE(fake.connect_request->local);
  EXPECT_EQ(fake.remote, (OtherRuntime{.url = "https://o.example", .token = "T"}));
}

}  // namespace
}  // namespace qiv::app
