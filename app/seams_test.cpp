// The desktop application as the entry builds it for this computer's
// runtime, on a temporary home folder with the scripted model.
#include "app/seams.hpp"

#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "app/integration_labels.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/transcribe/transcriber.hpp"

namespace qiv::app {
namespace {

// Linux keeps one entry per live thread of the process in this folder, so the number of entries is
// the number of threads.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// Gives each test its own temporary folder and a scripted model. QIV_PROVIDER and QIV_MODEL are
// cleared first, so a value in the shell that runs the tests cannot choose the model.
class LocalApp : public ::testing::Test {
 protected:
  LocalApp() {
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", R"([{"content":"hello"}])").c_str(), 1);
    ::unsetenv("QIV_PROVIDER");
    ::unsetenv("QIV_MODEL");
  }
  // Runs before dir_ is destroyed, so the variable is gone before the folder that holds the script
  // it points to.
  ~LocalApp() override { ::unsetenv("QIV_MOCK_SCRIPT"); }

  // A plain launch with the scripted model and no serving settings. Each call returns a new value,
  // so a test may change its copy without touching what a later call gives.
  LocalLaunch launch() const {
    return LocalLaunch{.home = dir_ / "home",
                       .options = ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                    .extra = std::nullopt, .resume = false},
                       .choice = DevirirChoice::load(dir_ / "home"),
                       .serve = std::nullopt,
                       .tokens = false,
                       .access_file = std::nullopt,
                       .entry_url = std::nullopt,
                       .hosted_pairing = std::nullopt,
                       .secrets = nullptr};
  }

  qiv::testing::TempDir dir_;
};

TEST_F(LocalApp, BuildsTheDesktopApplicationInTheHomeFolder) {
  auto built = build_local_app(launch());
  ASSERT_TRUE(built) << built.error().full_text();
  // Both references look into `built`, which has to stay alive and unmoved for the rest of the
  // test.
  const ui::DevirirApp& app = *built;
  const ui::HostConfig& config = app.host_config();

  const interact::InteractionConfig& interaction = config.interaction;
  EXPECT_EQ(interaction.name, "QIV");
  EXPECT_EQ(interaction.tagline, "A team of AI helpers on your computer");
  ASSERT_TRUE(interaction.greeting);
  // size() counts bytes, not characters, so an edit to the greeting that changes its length must
  // change this number too.
  EXPECT_EQ(interaction.greeting->size(), 345u);
  EXPECT_TRUE(interaction.greeting->starts_with("Ask QIV for what you need."));
  EXPECT_TRUE(std::dynamic_pointer_cast<PersonalProjectChooser>(interaction.project_chooser));
  EXPECT_TRUE(std::dynamic_pointer_cast<DevirirOrchestratorOpener>(interaction.orchestrator_opener));
  // No orchestrator is set at this point; the configuration carries only the opener checked above.
  EXPECT_FALSE(interaction.orchestrator);
  // The integrations' activity labels are the one provider the desktop adds.
  ASSERT_EQ(interaction.label_providers.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<const IntegrationLabels>(interaction.label_providers[0]));
  EXPECT_EQ(app.empty_heading(), "What should we work on?");
  EXPECT_EQ(app.empty_line(), "");
  // An ASSERT, because the lines after it index the first three entries and must not run on a
  // shorter list.
  ASSERT_EQ(app.starters().size(), 3u);
  EXPECT_EQ(app.starters()[0].title, "Make a checklist");
  EXPECT_EQ(app.starters()[1].title, "Research on the web");
  EXPECT_EQ(app.starters()[2].title, "A writer and an editor");
  EXPECT_EQ(app.version(), "0.21.0");
  EXPECT_EQ(app.theme_color(), "#335eb7");
  // The desktop's own page files have no bytes yet, so the page is not told
  // to load them.
  EXPECT_EQ(app.icon(), std::nullopt);
  EXPECT_TRUE(app.scripts().empty());
  EXPECT_TRUE(app.styles().empty());
  // launch() is called afresh here, so this compares the options by value with an equal set, not
  // with the object that was built from.
  EXPECT_EQ(app.launch(), launch().options);
  // Dictation's speech service, its model not downloaded yet.
  ASSERT_TRUE(app.transcriber());
  EXPECT_EQ(app.transcriber()->speech_status().status, transcribe::SpeechStatus::not_installed);
  EXPECT_FALSE(app.access_file());

  // The store lives in the home folder; the files tool is registered once.
  ASSERT_TRUE(interaction.runtime);
  const sdk::QivRuntime& runtime = interaction.runtime->runtime();
  const auto& engine = runtime.engine();
  // Both sides are resolved, so a symbolic link in the temporary folder's path does not make the
  // same place look different.
  EXPECT_EQ(std::filesystem::weakly_canonical(engine->store()->root()),
            std::filesystem::weakly_canonical(dir_ / "home"));
  const auto adapters = engine->all_adapters();
  // Other adapters may be present; only those in the "files" namespace are counted, and a second
  // registration would give 2.
  EXPECT_EQ(std::count_if(adapters.begin(), adapters.end(),
                          [](const auto& adapter) { return adapter->namespace_name() == "files"; }),
            1);
  EXPECT_TRUE(runtime.models.strong->spec().starts_with("mock")) << runtime.models.strong->spec();
  // The web and browser tools are offered to every turn; the browser keeps
  // its profiles in "browser" under the home folder.
  ASSERT_EQ(runtime.turn_tools.size(), 2u);
  // The order is checked too: web tools first, browser tools second.
  EXPECT_NE(std::dynamic_pointer_cast<sdk::WebToolsProvider>(runtime.turn_tools[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<sdk::BrowserToolsProvider>(runtime.turn_tools[1]), nullptr);
  ASSERT_NE(runtime.browser_sessions, nullptr);
  EXPECT_EQ(runtime.browser_sessions->folder().filename(), "browser");

  ASSERT_EQ(config.agent_config.prompts.start_actions.size(), 6u);
  EXPECT_EQ(config.agent_config.prompts.start_actions.back(), "process.start");
  // A byte count again, so it changes with any edit that alters the length of the instructions.
  EXPECT_EQ(config.agent_config.prompts.instructions.size(), 3387u);
  EXPECT_EQ(config.agent_config.tools, std::vector<std::string>{"files"});
}

// Sets the three optional settings that build_local_app copies onto the application one by one,
// then reads each back. A setting added to the launch needs its own line there and here.
TEST_F(LocalApp, CarriesTheServingSettingsOfTheLaunch) {
  LocalLaunch with_tokens = launch();
  with_tokens.access_file = dir_ / "home" / "access.json";
  with_tokens.entry_url = "https://qiv.example/entry";
  // The verifier can stay null because the pairing is only carried and compared here; the test
  // pairs with nothing.
  with_tokens.hosted_pairing =
      ui::HostedPairing{.route_id = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e", .owner_subject = "sub", .verifier = nullptr};
  auto built = build_local_app(with_tokens);
  ASSERT_TRUE(built) << built.error().full_text();
  EXPECT_EQ(built->access_file(), with_tokens.access_file);
  EXPECT_EQ(built->entry_url(), with_tokens.entry_url);
  EXPECT_EQ(built->hosted_pairing(), with_tokens.hosted_pairing);
}

TEST_F(LocalApp, WithoutAModelChoiceTheEnvironmentNamesTheModel) {
  ::setenv("QIV_PROVIDER", "mock", 1);
  LocalLaunch no_choice = launch();
  // With the model removed from the options, QIV_PROVIDER is the only thing this test supplies to
  // pick one.
  no_choice.options.model = std::nullopt;
  auto built = build_local_app(no_choice);
  ::unsetenv("QIV_PROVIDER");
  // The variable is unset before this line because a failed ASSERT leaves the test at once, which
  // would otherwise leave it set for the tests that follow in the process.
  ASSERT_TRUE(built) << built.error().full_text();
  EXPECT_TRUE(built->host_config().interaction.runtime->runtime().models.fast->spec().starts_with("mock"));
}

// The hand-overs are replaced by counters, so the test sees how often each is reached: once for a
// launch that builds, and not again for one that does not.
TEST_F(LocalApp, TheAppReachesTheServerOrTheWindowOnlyWhenBuilt) {
  int served = 0;
  std::string address;
  auto serve = serve_seam([&](ui::DevirirApp& app, const std::string& at) -> std::expected<void, EntryError> {
    ++served;
    address = at;
    EXPECT_EQ(app.host_config().interaction.name, "QIV");
    return {};
  });
  LocalLaunch served_launch = launch();
  served_launch.serve = "127.0.0.1:0";
  ASSERT_TRUE(serve(served_launch));
  EXPECT_EQ(served, 1);
  EXPECT_EQ(address, "127.0.0.1:0");

  int windows = 0;
  // The comma operator counts the call and then gives 7, a code unlike the usual 0 or 1, so the
  // check below shows it came from here.
  auto window = window_seam([&](ui::DevirirApp&) -> std::expected<int, EntryError> { return ++windows, 7; });
  auto code = window(launch());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);

  // A home folder that is a file: the store cannot open there.
  LocalLaunch broken = launch();
  broken.home = dir_.write("not-a-folder", "");
  auto refused = serve(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EntryErrorKind::build);
  // Still 1 from the good launch: the refused one ended in build_local_app before the server was
  // called. The window's count below holds for the same reason.
  EXPECT_EQ(served, 1);
  EXPECT_FALSE(window(broken));
  EXPECT_EQ(windows, 1);
}

TEST_F(LocalApp, AStoreThatCannotOpenEndsTheProgramWithNothingLeftRunning) {
  // The store's database in its place is a folder.
  const auto home = dir_ / "home";
  // Creates the home folder as well, since every missing folder on the path is made.
  std::filesystem::create_directories(home / "meta.db");
  // Taken before the launch and compared at the end, so a thread the failed start leaves behind
  // shows as a higher count.
  const std::size_t threads_before = thread_count();
  std::ostringstream out, err;
  const std::vector<std::string> args = {"--serve", "--store", home.string(), "--model", "mock:demo"};
  // Both lookups answer nothing, so the entry and the seams see an empty environment. The command
  // line serves because program_seams sets no window for one that opens a window.
  const int code = devirir_main(args, [](std::string_view) { return std::nullopt; },
                                program_seams([](std::string_view) { return std::nullopt; }), out, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  EXPECT_TRUE(text.starts_with("qiv-desktop: opening " + home.string() + ": store: ")) << text;
  // Exactly one newline: the failure is reported once, on a single line, and standard output stays
  // empty.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(thread_count(), threads_before);
}

// A limit of arenas the environment names is the C library's already, and
// stands: the program sets its own only where none is named, or where what
// is named is one the C library passes over.
TEST(AllocatorArenas, ALimitTheEnvironmentNamesStands) {
  // One row: the two variables, where nullopt means unset, and the limit the program should set,
  // where nullopt means it sets none.
  struct Case {
    std::optional<std::string> arena_max;
    std::optional<std::string> tunables;
    std::optional<int> set;
  };
  // A named limit stands even when it is above 4, as "64" shows. A variable that is set but empty
  // counts as naming none, and "arena_test" shares only the start of the tunable's name.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 4},
      {"1", std::nullopt, std::nullopt},
      {"8", std::nullopt, std::nullopt},
      {"64", std::nullopt, std::nullopt},
      {"", std::nullopt, 4},
      {"0", std::nullopt, 4},
      {"two", std::nullopt, 4},
      {"-1", std::nullopt, 4},
      {std::nullopt, "glibc.malloc.arena_max=1", std::nullopt},
      {std::nullopt, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", std::nullopt},
      {std::nullopt, "glibc.malloc.tcache_count=0", 4},
      {std::nullopt, "glibc.malloc.arena_max=", 4},
      {std::nullopt, "glibc.malloc.arena_test=2", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arena_max.value_or("(unset)") + " / " + c.tunables.value_or("(unset)"));
    // Answers from the row and not from the process, so the limits in force where the tests run
    // have no effect.
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "MALLOC_ARENA_MAX") return c.arena_max;
      if (name == "GLIBC_TUNABLES") return c.tunables;
      return std::nullopt;
    };
    // Only the decision is tested; mallopt is not called, so the test's own allocator keeps its
    // settings.
    EXPECT_EQ(allocator_arena_limit(env), c.set);
  }
}

// qiv-desktop hands a command line to the window program exactly when the
// entry, given that command line, opens a window: this computer's runtime
// or another's.
TEST(WindowProgram, TakesExactlyTheCommandLinesThatOpenAWindow) {
  qiv::testing::TempDir dir;
  const std::string store = (dir / "home").string();
  using Args = std::vector<std::string>;
  // Each row pairs the arguments with whether a window opens. The rows cover both runtimes,
  // serving, token commands, help and version, command lines that do not read, such as "--store"
  // without its value, and the contained-run child.
  const std::vector<std::pair<Args, bool>> cases = {
      {{}, true},
      {{"--store", store}, true},
      {{"--store", store, "--model", "mock:demo", "--project", "p", "--resume"}, true},
      {{"--connect", "https://o.example", "--token", "t"}, true},
      {{"--connect", "https://o.example", "--local"}, true},
      {{"-psn_0_1"}, true},
      {{"--serve"}, false},
      {{"--store", store, "--serve", "127.0.0.1:0", "--tokens"}, false},
      {{"--serve", "--connect", "https://o.example"}, false},
      {{"token", "list"}, false},
      {{"token"}, false},
      {{"--version"}, false},
      {{"--help"}, false},
      {{"-h", "--serve"}, false},
      {{"--bogus"}, false},
      {{"--store"}, false},
      {{"--store", store, "token"}, false},
      {{std::string(kContainedRunFlag), "python"}, false},
  };
  // Gives the rows without "--store" a home inside the test's folder, so they have no need of the
  // user's own.
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "QIV_DEVIRIR_HOME") return (dir / "env-home").string();
    return std::nullopt;
  };
  for (const auto& [args, window] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    int windows = 0;
    EntrySeams seams;
    // Mirrors the real seam's two answers: an exit code ends the program there, while nullopt lets
    // the entry go on with the command line.
    seams.contained_run_child = [](std::span<const std::string> a) -> std::expected<std::optional<int>, EntryError> {
      if (!a.empty() && a.front() == kContainedRunFlag) return std::optional<int>(0);
      return std::nullopt;
    };
    seams.attach_parent_console = [] {};
    seams.hosted_pairing = [] { return std::optional<HostedPairing>(); };
    seams.token_command = [](const std::filesystem::path&, const std::vector<std::string>&) {
      return TokenCommandOutcome{};
    };
    // "--connect" alone leads to the other runtime, and with "--local" to this computer, so the
    // two rows that use them reach different window seams.
    seams.connect_remote = [](const ConnectRequest& request) -> std::expected<ConnectDecision, EntryError> {
      if (request.connect && !request.local) return OtherRuntime{.url = *request.connect, .token = ""};
      return ThisComputer{};
    };
    // Shares its counter with run_window below: the test asks whether a window opened, not which
    // of the two.
    seams.open_remote_window = [&](const OtherRuntime&) -> std::expected<int, EntryError> { return ++windows, 0; };
    seams.model_refusal = [](const std::optional<std::string>&) { return std::optional<std::string>(); };
    seams.serve = [](const LocalLaunch&) -> std::expected<void, EntryError> { return {}; };
    seams.run_window = [&](const LocalLaunch&) -> std::expected<int, EntryError> { return ++windows, 0; };
    std::ostringstream out, err;
    (void)devirir_main(args, env, seams, out, err);
    // An exact count, so a command line that opened two windows would fail as well. The next line
    // puts the same arguments to opens_a_window, which ties its answer to what the entry really
    // did.
    EXPECT_EQ(windows, window ? 1 : 0) << err.str();
    EXPECT_EQ(opens_a_window(args), window);
  }
}

// qiv-desktop itself has no window, and no answer that pretends one is
// missing: the command lines that would reach its window (above, each one
// it hands to the window program) end it if they ever get this far.
TEST(PlainProgram, HasNoWindowSoAWindowCommandLineEndsIt) {
  const EnvLookup env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const EntrySeams seams = program_seams(env);
  // An unset std::function converts to false, which is how these two seams show that nobody filled
  // them.
  EXPECT_FALSE(seams.run_window);
  EXPECT_FALSE(seams.open_remote_window);
  qiv::testing::TempDir dir;
  const std::vector<std::string> args = {"--store", (dir / "home").string(), "--model", "mock:demo"};
  const auto run = [&] {
    std::ostringstream out;
    std::ostringstream err;
    return devirir_main(args, env, seams, out, err);
  };
  // The statement runs in a child process, and the text is matched against that process's real
  // standard error. What is written to the string streams in `run` is not seen, so the message has
  // to reach stderr itself.
  EXPECT_DEATH(run(), "a command line that opens a window reached a program without the window");
}

}  // namespace
}  // namespace qiv::app
