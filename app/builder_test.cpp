/*
 * Checks the pieces the desktop builder is put together from, one at a time, without running the
 * whole build. The page tests start from an empty application, add the files a case needs, and
 * only then dress it, because the dressing looks once at which files are there. The project and
 * orchestrator tests work on a runtime with a mock model client in a fresh temporary folder, so
 * each starts with a store of its own. Texts, sizes and counts are compared exactly, so a change
 * to a prompt, a starter or the method list has to be made here too.
 */
#include "app/builder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/prompts.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/devirir_app_test_support.hpp"
#include "qiv/ui/serve/page_assets.hpp"

namespace qiv::app {
namespace {

TEST(UvBesideExecutable, OnlyAFileNamedUvInTheExecutablesFolder) {
  // Four folders, one case each: a regular file uv, a folder uv, nothing, and only uv.exe. The
  // executables are empty because uv_beside uses just their parent path and never opens them.
  qiv::testing::TempDir dir;
  const auto with_file = dir.write("a/qiv-desktop", "");
  dir.write("a/uv", "");
  const auto with_folder = dir.write("b/qiv-desktop", "");
  // The path b/uv exists but is no regular file, so a test for existence alone would wrongly
  // accept it.
  std::filesystem::create_directory(dir / "b/uv");
  const auto with_nothing = dir.write("c/qiv-desktop", "");
  const auto with_exe_only = dir.write("d/qiv-desktop", "");
  dir.write("d/uv.exe", "");

  EXPECT_EQ(uv_beside(with_file), dir / "a/uv");
  EXPECT_EQ(uv_beside(with_folder), std::nullopt);
  EXPECT_EQ(uv_beside(with_nothing), std::nullopt);
  EXPECT_EQ(uv_beside(with_exe_only), std::nullopt);
}

// The lookup follows /proc/self/exe to the real program, so the result depends on where the test
// binary lies and not on the working folder.
TEST(UvBesideExecutable, LooksBesideTheRunningProgram) {
  // The test binary's own folder holds no `uv`.
  EXPECT_EQ(uv_beside_executable(), std::nullopt);
}

TEST(DevirirPromptSet, TextsHaveTheirExactSizesAndThePlanIsTheDefault) {
  const auto prompts = devirir_prompt_set();
  // size() counts bytes, not characters, so even a changed quotation mark or dash can move these
  // numbers.
  EXPECT_EQ(prompts.instructions.size(), 3387u);
  // Nineteen line breaks make twenty lines, since the text ends in a sentence and not in a line
  // break.
  EXPECT_EQ(std::count(prompts.instructions.begin(), prompts.instructions.end(), '\n'), 19);
  EXPECT_TRUE(prompts.instructions.starts_with("You are QIV, an assistant that gets work done"));
  EXPECT_TRUE(prompts.instructions.ends_with("Skip it when there is none."));
  EXPECT_EQ(prompts.plan_prompt.size(), 294u);
  EXPECT_EQ(prompts.plan_prompt, runtime::harness::PromptSet{}.plan_prompt);
  EXPECT_EQ(prompts.critic_prompt.size(), 275u);
  EXPECT_TRUE(prompts.critic_prompt.starts_with("You are reviewing a draft answer that failed a check. Revise it so"));
  EXPECT_EQ(prompts.synthesis_prompt.size(), 158u);
  EXPECT_TRUE(prompts.synthesis_prompt.starts_with("Stop using tools now."));
}

// The desktop's turns start from the turns' default settings: without the
// markers every short question would count as trivial and skip its check.
TEST(DevirirPromptSet, StartsFromTheTurnsDefaultSettings) {
  // The variable is set only in this map, and the defaults below are read from an empty one, so
  // the environment of the test process cannot change the outcome. The 1234 must arrive in
  // distill.whole_result_tokens while the markers stay at their defaults.
  const auto prompts = devirir_prompt_set(model::MapEnvironment{{"QIV_WHOLE_RESULT_TOKENS", "1234"}});
  const auto defaults = runtime::harness::default_turn_settings(model::MapEnvironment{});
  EXPECT_EQ(prompts.trivial_markers, defaults.trivial_markers);
  EXPECT_FALSE(prompts.trivial_markers.empty());
  EXPECT_EQ(prompts.distill.whole_result_tokens, 1234u);
  EXPECT_EQ(prompts.distill.handlers.size(), defaults.distill.handlers.size());
  // The instructions are the desktop's own text and must not fall back to the default ones.
  EXPECT_NE(prompts.instructions, defaults.instructions);
}

}  // namespace
}  // namespace qiv::app

namespace qiv::app {
namespace {

// Builds a runtime over the given folder, which must outlive it: callers declare the TempDir
// first, so it is destroyed last.
sdk::AgentRuntime runtime_in(const std::filesystem::path& folder) {
  sdk::QivBuilder builder;
  builder.workspace(folder).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(built) << built.error().text();
  return sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
}

TEST(PersonalProjectChooser, MakesPersonalOnceAcrossTwoOpens) {
  qiv::testing::TempDir dir;
  const auto runtime = runtime_in(dir.path());
  PersonalProjectChooser chooser;
  auto first = chooser.open(runtime);
  ASSERT_TRUE(first) << first.error().message;
  auto second = chooser.open(runtime);
  ASSERT_TRUE(second) << second.error().message;
  // The first open finds no project of the name and makes one; the second must find that one
  // again. The equal ids and the single stored project below show that nothing was made twice.
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(first->name, "Personal");
  EXPECT_EQ(first->target, "");
  auto all = store::store_project_list(*runtime.store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(PersonalProjectChooser, AnAgentsProjectOfThatNameIsNotThePersons) {
  qiv::testing::TempDir dir;
  const auto runtime = runtime_in(dir.path());
  PersonalProjectChooser chooser;
  auto mine = chooser.open(runtime);
  ASSERT_TRUE(mine) << mine.error().message;
  // An agent named Personal gets a project of its name under its maker's.
  Project agents = *mine;
  // The copy keeps the name Personal, so the chooser's search by name returns both records; the
  // new id keeps this one apart from the person's.
  agents.id = "Personal-agent";
  // The parent is the only thing the chooser goes by: it takes the first project of the name that
  // has none.
  agents.parent = mine->id;
  // A date far ahead makes the agent's project the newer one, so a choice by latest date would
  // fail here.
  agents.created_at = Timestamp::from_civil(2999, 1, 1, 0);
  ASSERT_TRUE(store::store_project_put(*runtime.store(), agents));
  auto again = chooser.open(runtime);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, mine->id);
}

TEST(DevirirOrchestratorOpener, OpensTheProjectsOrchestratorWithTheCoordinator) {
  qiv::testing::TempDir dir;
  const auto runtime = runtime_in(dir.path());
  auto project = PersonalProjectChooser().open(runtime);
  ASSERT_TRUE(project);
  // The opener is a temporary, destroyed at the end of this statement, which stops its runs and
  // joins its threads. The checks below read the orchestrator through the shared pointer it
  // returned.
  auto opened = DevirirOrchestratorOpener().open(runtime, *project, nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->project_id(), project->id);
  const auto profiles = (*opened)->profiles();
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(profiles.back().name, "coordinator");
  // The files tool alone and the desktop's instruction texts.
  EXPECT_EQ(profiles.back().settings, coordinator_settings_build());
  // The family "files" of the configuration becomes the pattern "files.*" in the settings.
  EXPECT_EQ(coordinator_settings_build().tools, std::vector<std::string>{"files.*"});
  EXPECT_EQ(coordinator_settings_build().instructions, devirir_prompt_set().instructions);
}

TEST(DesktopAgentConfig, SixPreloadedActionsProcessStartLastAndTheCoordinatorNone) {
  const auto desktop = desktop_agent_config();
  EXPECT_EQ(desktop.prompts.start_actions,
            (std::vector<std::string>{"files.list", "files.read", "files.search", "files.write", "files.edit",
                                      "process.start"}));
  EXPECT_EQ(desktop.tools, std::vector<std::string>{"files"});
  const auto coordinator = devirir_agent_config();
  // The preloaded actions are set on the desktop's own copy of the configuration, so the
  // coordinator's must still be empty.
  EXPECT_TRUE(coordinator.prompts.start_actions.empty());
  EXPECT_EQ(coordinator.tools, std::vector<std::string>{"files"});
  EXPECT_EQ(coordinator.prompts.instructions, desktop.prompts.instructions);
  EXPECT_EQ(coordinator.prompts.instructions, devirir_prompt_set().instructions);
}

TEST(DressDesktopApp, NamesNoPageFileItHasNoBytesFor) {
  ui::DevirirApp app(ui::HostConfig{});
  // Only one of the three styles gets bytes, and neither the logo nor the script does, so the
  // dressing must skip four names and keep product.css.
  app.file("product.css", "x");
  dress_desktop_app(app, ui::LaunchOptions{});
  EXPECT_EQ(app.icon(), std::nullopt);
  EXPECT_TRUE(app.scripts().empty());
  EXPECT_EQ(app.styles(), std::vector<std::string>{"product.css"});
}

// The worker is the page's own file, and only the worker list puts it under
// the policy that lets its WebAssembly run.
TEST(DressDesktopApp, ServesThePagesIfcReaderAsAWorker) {
  ui::DevirirApp app(ui::HostConfig{});
  dress_desktop_app(app, ui::LaunchOptions{});
  const auto page_files = ui::embedded_page_files();
  const auto worker = std::ranges::find(page_files, std::string_view("js/ifc_worker.js"), &ui::EmbeddedFile::path);
  // Stops here when the page file is absent, because the iterator is dereferenced below.
  ASSERT_NE(worker, page_files.end());
  // The lists carry the served path with ext/ in front, while page_file is asked with the bare
  // name.
  EXPECT_EQ(app.workers(), std::vector<std::string>{"ext/ifc-worker.js"});
  EXPECT_EQ(app.page_file("ifc-worker.js"), std::optional<std::string_view>(worker->bytes));
}

// The frame page names its style, its script and the map library's style
// beside itself, below ext/: each is there with the page file's bytes.
TEST(DressDesktopApp, ServesTheFileViewersFrameWithTheFilesItNames) {
  ui::DevirirApp app(ui::HostConfig{});
  dress_desktop_app(app, ui::LaunchOptions{});
  EXPECT_EQ(app.frames(), std::vector<std::string>{"ext/file-frame.html"});
  const auto frame = ui::embedded_page_file("file_frame.html");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(app.page_file("file-frame.html"), frame);
  struct Beside {
    std::string_view served;
    std::string_view from;
  };
  for (const auto& [served, from] : {Beside{"file-frame.css", "css/file_frame.css"},
                                     Beside{"file-frame.js", "js/file_frame.js"},
                                     Beside{"vendor/maplibre/maplibre-gl.css", "vendor/maplibre/maplibre-gl.css"}}) {
    const auto bytes = ui::embedded_page_file(from);
    // Without this stop, a file absent on both sides would compare as equal empty optionals below
    // and pass.
    ASSERT_TRUE(bytes.has_value()) << from;
    EXPECT_EQ(app.page_file(served), bytes) << served;
    // The quotation marks belong to the search, so "./file-frame.css" must stand as a whole
    // reference and not as part of a longer path.
    EXPECT_NE(frame->find(std::string("\"./") + std::string(served) + "\""), std::string_view::npos) << served;
  }
}

TEST(DressDesktopApp, LookStartersLaunchAndMethodsInOrder) {
  ui::DevirirApp app(ui::HostConfig{});
  // One byte is enough, since the dressing asks only whether a file is present.
  for (std::string_view path : {"logo.svg", "devirir.js", "devirir.css", "product.css", "brand.css"}) {
    app.file(std::string(path), "x");
  }
  // The model name is only stored with the options here; dressing the application builds no client
  // from it.
  const ui::LaunchOptions launch{.model = "mock:demo", .project = "Trips", .extra = std::nullopt, .resume = true};
  dress_desktop_app(app, launch);
  EXPECT_EQ(app.launch(), launch);
  EXPECT_EQ(app.version(), "0.21.0");
  EXPECT_EQ(app.theme_color(), "#335eb7");
  EXPECT_EQ(app.icon(), "ext/logo.svg");
  EXPECT_EQ(app.scripts(), std::vector<std::string>{"devirir.js"});
  EXPECT_EQ(app.styles(), (std::vector<std::string>{"devirir.css", "product.css", "brand.css"}));
  EXPECT_EQ(app.empty_heading(), "What should we work on?");
  EXPECT_EQ(app.empty_line(), "");
  ASSERT_EQ(app.starters().size(), 3u);
  EXPECT_EQ(app.starters()[0],
            (ui::StarterCard{"Make a checklist",
                             "Make a packing checklist for a three-day work trip and save it as packing.md."}));
  EXPECT_EQ(app.starters()[1].title, "Research on the web");
  EXPECT_EQ(app.starters()[2].title, "A writer and an editor");
  EXPECT_TRUE(app.starters()[2].prompt.ends_with("you save the final version as welcome-note.md."));

  // The Git methods take over names already in the list, so the count stays at 39; a Git method
  // under a new name would raise it.
  EXPECT_EQ(app.method_names().size(), 39u);
  const ui::DevirirCallContext context{};
  // These four still have their placeholders, cad_state included, because its real method is
  // registered in devirir_build and not by the dressing.
  for (std::string_view name : {"devirir.state", "devirir.run", "devirir.cad_state", "devirir.phone_qr"}) {
    EXPECT_EQ(ui::testing::run_method(app, name, context, Json::object()),
              ui::DevirirResult(std::unexpected("`" + std::string(name) + "` is not built yet")));
  }
  // The Git panel's are built: a project's methods, which need its folder.
  for (std::string_view name : {"devirir.git_state", "devirir.git_diff", "devirir.git_commit", "devirir.git_pull",
                                "devirir.git_push", "devirir.pr_create"}) {
    EXPECT_EQ(app.method_scope(name), ui::DevirirScope::project) << name;
    // The context holds no runtime, so the answer "no runtime" comes from the real Git method and
    // shows that it replaced the placeholder.
    EXPECT_EQ(ui::testing::run_method(app, name, context, Json::object()),
              ui::DevirirResult(std::unexpected("no runtime")))
        << name;
  }
  // A placeholder is registered without a scope and counts as a host method, unlike the Git
  // methods above.
  EXPECT_EQ(app.method_scope("devirir.cad_state"), ui::DevirirScope::host);
}

}  // namespace
}  // namespace qiv::app
