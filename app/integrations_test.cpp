// CAD and Blender as this build offers them, on the desktop app the builder
// makes: the page's methods through the window's `ext` call, the agents'
// tools through the runtime's engine, the labels through the interaction
// engine's providers.
#include <gtest/gtest.h>

#include "app/blender/blender.hpp"
#include "app/builder.hpp"
#include "app/cad/cad.hpp"
#include "app/games/service.hpp"
#include "app/integration_labels.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/devirir_app_test_support.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/scene.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;

// Builds the whole app in a temporary folder with a scripted mock model and opens a host on it.
// Tests then reach a feature by two routes: ext goes through the host as a page does, tool goes
// straight to the adapter. The expected refusals are those of a platform other than macOS.
class IntegrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard lives until SetUp returns, so the variable covers both the build of the app and
    // the opening of the host.
    const model::cli::ScopedEnv script{{"QIV_MOCK_SCRIPT", dir_.write("script.json", R"([{"content": "Hello."}])").string()}};
    auto built = devirir_build(dir_ / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                                .extra = std::nullopt, .resume = false});
    // A fatal failure here ends SetUp before the app is stored and skips the test body, so no test
    // runs with an empty app_.
    ASSERT_TRUE(built) << built.error().text();
    app_.emplace(std::move(*built));
    auto opened = ui::Host::open(ui::desktop_host_options(*app_), {});
    ASSERT_TRUE(opened) << opened.error();
    host_ = opened->host;
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, and then there may be no host to close.
    if (host_) host_->close();
  }

  ui::CallResult ext(std::string name, Json params = Json::object()) {
    return host_->call("ext", Json{{"name", std::move(name)}, {"params", std::move(params)}}, {}, {});
  }
  // Finds the adapter by its namespace and gives null when none is registered, which callers have
  // to check.
  std::shared_ptr<runtime::ToolAdapter> adapter(std::string_view name) {
    const auto& engine = app_->host_config().interaction.runtime->runtime().engine();
    for (const auto& found : engine->all_adapters()) {
      if (found->namespace_name() == name) return found;
    }
    return nullptr;
  }
  // Takes the namespace from the text before the first dot, so "cad.Build" reaches the cad adapter
  // and the adapter itself must refuse the name. The call does not consult the descriptors, which
  // is why actions that are not offered can still be tried. Success gives the printed JSON,
  // failure the error text.
  std::string tool(std::string_view action, const Json& input = Json::object()) {
    auto found = adapter(action.substr(0, action.find('.')));
    if (!found) return "no adapter";
    auto result = found->call(action, input, runtime::CallContext{});
    return result ? print_json(result->value) : result.error().text();
  }
  std::filesystem::path home() const { return dir_ / "home"; }

  // Members are destroyed in reverse order: the host goes first, then the app, and the folder
  // last, so it is still there while the other two shut down.
  testing::TempDir dir_;
  std::optional<ui::DevirirApp> app_;
  std::shared_ptr<ui::Host> host_;
};

// The answer a refused call gives, in the form that ext returns, so that both can be compared
// directly.
ui::CallResult refused(std::string text) { return ui::CallResult(std::unexpected(std::move(text))); }

// Presence is reported apart from support and readiness: a leftover can exist where CAD cannot
// run. Removal checks the approval first and the platform second, and neither refusal may delete
// anything.
TEST_F(IntegrationsTest, CadStateAndRemoval) {
  const Json fresh = Json::parse(R"({"supported":false,"ready":false,"busy":false,"phase":"","bytes":0,"present":false})");
  ASSERT_EQ(ext("devirir.cad_state"), ui::CallResult(fresh));
  // A plain file is enough to count as present; it need not be a working set-up.
  dir_.write("home/exec/cad-v1", "x");
  Json present = fresh;
  present["present"] = true;
  EXPECT_EQ(ext("devirir.cad_state"), ui::CallResult(present));

  // Approval must be the JSON value true. The text "true", the number 1 and an array holding true
  // are refused just like a missing key.
  for (const Json& params : {Json::object(), Json{{"approved", false}}, Json{{"approved", "true"}},
                             Json{{"approved", 1}}, Json::array({true})}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(ext("devirir.cad_remove", params), refused("Choose Remove in Storage to remove CAD setup"));
  }
  EXPECT_EQ(ext("devirir.cad_remove", {{"approved", true}}),
            refused("CAD setup currently requires a Mac with Apple silicon"));
  EXPECT_TRUE(std::filesystem::exists(home() / "exec" / "cad-v1"));
}

// The adapter is registered although it offers no action, so a direct call still gets a reason.
// Known actions answer with what is lacking, other spellings with "unknown action".
TEST_F(IntegrationsTest, CadToolRefusesEachActionAndOffersNone) {
  const auto cad = adapter("cad");
  ASSERT_TRUE(cad);
  EXPECT_TRUE(cad->descriptors().empty());
  const auto health = cad->health({});
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.detail, "CAD requires a Mac with Apple silicon");
  // Subscribed before the calls, so that an event they cause would be waiting in the feed.
  auto feed = host_->event_hub().subscribe();
  ASSERT_TRUE(ext("devirir.cad_state"));  // a page listens; still no event
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"cad.prepare", "tool error: CAD setup currently requires a Mac with Apple silicon"},
      {"cad.remove", "tool error: CAD setup currently requires a Mac with Apple silicon"},
      {"cad.build", "tool error: CAD is not prepared. Request cad.prepare before building"},
      {"cad.draw", "tool error: CAD is not prepared. Request cad.prepare before drawing"},
      {"cad.Build", "unknown action: cad.Build"},
      {"cad.Draw", "unknown action: cad.Draw"},
      {"cad.draws", "unknown action: cad.draws"},
      {"cad.export", "unknown action: cad.export"},
  };
  for (const auto& [action, answer] : rows) EXPECT_EQ(tool(action), answer) << action;
  // One limit of 200 ms covers the whole drain rather than each receive. Events of other names may
  // arrive and are passed over; the loop ends at the first result that is not a HostEvent.
  const LimitedStop limited({}, 200ms);
  for (;;) {
    auto got = feed.recv(limited.token());
    auto* event = std::get_if<ui::HostEvent>(&got);
    if (!event) break;
    EXPECT_NE((**event).value("name", Json("")), Json("devirir:cad")) << (**event).dump();
  }
}

// The phase is set once before the hub is hooked and once after. Only the second change may
// arrive, so a late hook does not replay what came before it.
TEST(CadService, PublishesItsStateOnlyOnceAPageAsked) {
  testing::TempDir dir;
  CadService cad(dir / "exec", std::nullopt);
  auto hub = std::make_shared<ui::HostEventHub>();
  auto feed = hub->subscribe();
  cad.phase_set("Downloading CAD");
  cad.hook_set(hub);
  cad.phase_set("Preparing CAD for first use");
  // The limit is long where an event is expected and short further down where none is, since the
  // second wait runs its full time whenever the test passes.
  const LimitedStop limited({}, 2s);
  auto got = feed.recv(limited.token());
  auto* event = std::get_if<ui::HostEvent>(&got);
  ASSERT_TRUE(event);
  EXPECT_EQ((**event)["name"], "devirir:cad");
  EXPECT_EQ((**event)["payload"]["phase"], "Preparing CAD for first use");
  const LimitedStop brief({}, 100ms);
  auto more = feed.recv(brief.token());
  EXPECT_EQ(std::get_if<ui::HostEvent>(&more), nullptr) << "only the hooked change is sent";
}

// Asking for the state and an unapproved removal leave the disk alone. An approved removal makes
// the blender folder before it refuses on the platform, so the folder's presence tells the two
// refusals apart.
TEST_F(IntegrationsTest, BlenderStateAndRemoval) {
  EXPECT_EQ(ext("devirir.blender_state"), ui::CallResult(Json::parse(R"({"supported":false,"ready":false})")));
  EXPECT_EQ(ext("devirir.blender_remove"), refused("Choose Remove Blender in Plugins"));
  EXPECT_FALSE(std::filesystem::exists(home() / "blender"));
  EXPECT_EQ(ext("devirir.blender_remove", {{"approved", true}}), refused("Blender requires macOS"));
  EXPECT_TRUE(std::filesystem::is_directory(home() / "blender"));
}

// The marker must equal the version text byte for byte: "4.5.15" with a line break fails. The
// program need only exist, as an empty file passes. Readiness comes from the files alone, so it
// can be true while supported is false.
TEST(BlenderInstalled, NeedsTheExactMarkerAndTheProgram) {
  testing::TempDir dir;
  const auto root = dir.path();
  EXPECT_FALSE(blender_installed(root));
  dir.write("blender-4.5.15/Blender.app/Contents/MacOS/Blender", "");
  dir.write("blender-4.5.15/VERIFIED", "4.5.15\n");
  EXPECT_FALSE(blender_installed(root));
  dir.write("blender-4.5.15/VERIFIED", "4.5.15");
  EXPECT_TRUE(blender_installed(root));
  EXPECT_EQ(blender_state(root), Json::parse(R"({"supported":false,"ready":true})"));
}

// A small valid scene request: one box, one material, a camera, one light.
Json scene() {
  return Json::parse(R"({"name":"demo","scene":{"version":1,"units":"meters",
    "objects":[{"material":0,"transform":{"position":[0,0,0],"rotation":[0,0,0],"scale":[1,1,1]},
                "shape":{"type":"box","dimensions":[1,1,1]}}],
    "materials":[{"color":[1,0.5,0,1],"roughness":0.5,"metallic":0}],
    "camera":{"position":[0,-10,5],"target":[0,0,0],"focal_length_mm":50},
    "lights":[{"type":"point","position":[4,4,4],"target":[0,0,0],"energy":1000,"size":1}],
    "render":{"width":640,"height":480,"samples":16}}})");
}

// The scene is checked before the platform, so each faulty scene gets its own message and only the
// valid one reaches the refusal about the Mac.
TEST_F(IntegrationsTest, BlenderToolChecksTheSceneThenRefuses) {
  const auto blender = adapter("blender");
  ASSERT_TRUE(blender);
  EXPECT_TRUE(blender->descriptors().empty());
  EXPECT_EQ(blender->summary(),
            "build 3D scenes with Blender and save a render, a GLB model and an editable .blend file in the project");
  Json lens = scene();
  lens["scene"]["camera"]["focal_length_mm"] = 11.9;
  // The three points lie on the x axis, at 0, 1 and 2, so the triangle they span has no area.
  Json flat = scene();
  flat["scene"]["objects"][0]["shape"] =
      Json::parse(R"({"type":"mesh","vertices":[[0,0,0],[1,0,0],[2,0,0]],"triangles":[[0,1,2]]})");
  // The render's text is the input written compactly: padding under an
  // unknown key reaches the size limit exactly.
  Json padded = scene();
  // The key goes in with an empty text before measuring, so its quotes, colon and comma are
  // already counted. Each "p" then adds one byte: a text of N bytes plus room reaches the limit
  // exactly, and room + 1 exceeds it by one.
  padded["pad"] = "";
  const std::size_t room = ui::scene::max_scene_request_bytes - print_json(padded).size();
  padded["pad"] = std::string(room, 'p');
  Json over = padded;
  over["pad"] = std::string(room + 1, 'p');
  // A triangle index no mesh can have is the first fault of this text, so it
  // is told rather than the width after it or the whole-scene check.
  Json far = scene();
  far["scene"]["objects"][0]["shape"] =
      Json::parse(R"({"type":"mesh","vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,200000]]})");
  far["scene"]["render"]["width"] = 0;
  Json unnamed = scene();
  // In the compact text {"name": takes columns 1 to 8 and null columns 9 to 12, so the error
  // points at column 12, the last letter of null.
  unnamed["name"] = nullptr;
  // The padded row fails on its unknown field and not on its size, which shows that the limit
  // itself is allowed. Answers are compared as prefixes because some columns depend on how the
  // scene is printed.
  const std::pair<Json, std::string> rows[] = {
      {lens, "tool error: Invalid Lens at line 1 column "},
      {flat, "tool error: Triangle has zero area"},
      {far, "tool error: Use an integer from 0 to 199999 at line 1 column "},
      {unnamed, "tool error: invalid type: null, expected a string at line 1 column 12"},
      {padded, "tool error: unknown field `pad`, expected `name` or `scene`"},
      {over, "tool error: Scene request exceeds 8 MiB"},
      {scene(), "tool error: Blender requires a Mac with Apple silicon"},
  };
  for (const auto& [input, answer] : rows) {
    const std::string got = tool("blender.render", input);
    EXPECT_TRUE(got.starts_with(answer)) << got.substr(0, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(home() / "blender")) << "a render makes no folder here";
  EXPECT_EQ(tool("blender.Render"), "unknown action: blender.Render");
  EXPECT_EQ(tool("blender.preview"), "unknown action: blender.preview");
  // Unlike a render, preparing makes the folder before the platform refusal.
  EXPECT_EQ(tool("blender.prepare"), "tool error: Blender requires macOS");
  EXPECT_TRUE(std::filesystem::is_directory(home() / "blender"));
  EXPECT_EQ(tool("blender.remove"), "tool error: Blender requires macOS");
}

// The lock stays held through the call, so the answer must be the busy text at once instead of a
// wait. No folder appears, so the busy check comes before removal touches the disk.
TEST(BlenderTool, RemovalRefusesAtOnceWhileBusy) {
  testing::TempDir dir;
  auto engine = std::make_shared<BlenderEngine>(dir.path());
  const BlenderTool blender(engine);
  auto held = engine->busy().try_acquire();
  ASSERT_TRUE(held);
  auto removed = blender.call("blender.remove", Json::object(), {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "tool error: Blender is busy. Retry when it finishes");
  EXPECT_FALSE(std::filesystem::exists(dir / "blender"));
}

TEST_F(IntegrationsTest, GamesMethodsCheckThenRefuse) {
  EXPECT_EQ(ext("devirir.games_state"),
            ui::CallResult(Json::parse(R"({"supported":false,"ready":false,"connected":false})")));
  // A key of 15 characters is refused as too short to be one, while an empty key is accepted and
  // answers that nothing is connected.
  EXPECT_EQ(ext("devirir.meshy_connect", {{"key", std::string(15, 'k')}}), refused("Enter a Meshy API key"));
  EXPECT_EQ(ext("devirir.meshy_connect", {{"key", ""}}), ui::CallResult(Json{{"connected", false}}));
  EXPECT_EQ(ext("devirir.games_remove", {{"approved", "true"}}), refused("Choose Remove Godot in Settings"));
  EXPECT_EQ(ext("devirir.games_remove", {{"approved", true}}), refused("CAD requires macOS"));

  auto& runtime = *app_->host_config().interaction.runtime;
  auto project = runtime.create_project("Games", (dir_ / "games-project").string());
  ASSERT_TRUE(project) << project.error().message();
  // These two methods have project scope, so they are run with a context that carries the
  // project's id.
  const ui::DevirirCallContext context{project->id, runtime.runtime().engine(), nullptr, {}};
  EXPECT_EQ(app_->method_scope("devirir.game_play"), ui::DevirirScope::project);
  EXPECT_EQ(app_->method_scope("devirir.game_lease"), ui::DevirirScope::project);
  // Holds 48 hexadecimal digits in both cases, so upper case is shown to be accepted. Cutting the
  // first digit leaves 47, one too few.
  const std::string hex48 = "0123456789abcdefABCDEF0123456789abcdef0123456789";
  const std::string revision = "games/demo/" + hex48;
  const std::string made_by_qiv = "Choose a game revision made by QIV";
  // The rows fix the order of the checks. "my demo" with 48 digits gets the message about names,
  // but with 47 digits the one about revisions, so the digits are checked before the name. A
  // leading slash, a hidden part or a value that is no text is refused as a path. Only the
  // well-formed revision reaches the platform refusal.
  const std::pair<Json, std::string> rows[] = {
      {revision, "CAD requires macOS"},
      {"games/demo/" + hex48.substr(1), made_by_qiv},
      {"game/demo/" + hex48, made_by_qiv},
      {revision + "/x", made_by_qiv},
      {"games/demo/" + hex48.substr(1) + "g", made_by_qiv},
      {"games/my demo/" + hex48, "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"games/my demo/" + hex48.substr(1), made_by_qiv},
      {"/" + revision, "Use a relative project file path"},
      {"games/.demo/" + hex48, "Hidden paths and parent paths are not supported"},
      {5, "Use a relative project file path"},
  };
  for (const auto& [given, answer] : rows) {
    EXPECT_EQ(ui::testing::run_method(*app_, "devirir.game_play", context, {{"revision", given}}),
              ui::DevirirResult(std::unexpected(answer)))
        << given.dump();
  }
  // An unknown lease is no error, with or without stop, and neither is a missing one: each answers
  // that nothing is playing.
  for (const Json& params : {Json{{"lease", "nope"}}, Json{{"lease", "nope"}, {"stop", true}}, Json::object()}) {
    EXPECT_EQ(ui::testing::run_method(*app_, "devirir.game_lease", context, params),
              ui::DevirirResult(Json{{"playing", false}}));
  }
}

// Builds check their input before the platform. The meshy tool asks for a project folder first and
// makes its own folder only after that.
TEST_F(IntegrationsTest, GamesAndMeshyToolsCheckThenRefuse) {
  const auto games = adapter("games");
  ASSERT_TRUE(games);
  EXPECT_TRUE(games->descriptors().empty());
  EXPECT_EQ(games->summary(), "create, play and revise editable 2D and 3D Godot games with optional Meshy assets");
  const Json valid{{"name", "demo"}, {"files", {{"project.godot", ""}, {"main.gd", "extends Node"}}}};
  const std::pair<std::string_view, Json> rows[] = {
      {"tool error: Provide project.godot and at most 128 source files and 32 assets",
       Json{{"name", "demo"}, {"files", {{"main.gd", ""}}}}},
      {"tool error: Game building requires a Mac with Apple silicon", valid},
  };
  for (const auto& [answer, input] : rows) EXPECT_EQ(tool("games.build", input), answer);
  // The file list is empty as well, which would be refused on its own, so this shows that an
  // unknown field is reported first.
  EXPECT_TRUE(tool("games.build", Json{{"name", "d"}, {"files", Json::object()}, {"x", 1}}).starts_with("tool error: unknown field `x`"));
  // The stray key changes nothing: preparing does not check its input as a build does.
  EXPECT_EQ(tool("games.prepare", Json{{"anything", 1}}), "tool error: CAD requires macOS");
  EXPECT_EQ(tool("games.remove"), "tool error: CAD requires macOS");
  EXPECT_EQ(tool("games.Build"), "unknown action: games.Build");
  EXPECT_EQ(tool("games.prepare2"), "unknown action: games.prepare2");

  const auto meshy = adapter("meshy");
  ASSERT_TRUE(meshy);
  EXPECT_TRUE(meshy->descriptors().empty());
  EXPECT_EQ(tool("meshy.submit"), "tool error: Select a project folder first");
  EXPECT_FALSE(std::filesystem::exists(home() / "games-v1"));
  std::filesystem::create_directories(dir_ / "project");
  // An invented action gets the same answer as a real one, because the platform refusal comes
  // before the action's name is judged.
  for (std::string_view action : {"meshy.submit", "meshy.anything"}) {
    auto called = meshy->call(action, Json::object(), runtime::CallContext{}.with_workspace(dir_ / "project"));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().text(), "tool error: CAD requires macOS");
  }
  EXPECT_TRUE(std::filesystem::is_directory(home() / "games-v1" / "meshy"));
  // The folder the Meshy tool made is no Godot set-up: the state still answers.
  EXPECT_EQ(ext("devirir.games_state"),
            ui::CallResult(Json::parse(R"({"supported":false,"ready":false,"connected":false})")));
}

// Removal and the tool share one lock. The test holds it to see who refuses and in what order,
// then frees it to see that both get past it and leave it free.
TEST(GamesService, TheGamesLockOrdersRemovalAndTheTool) {
  testing::TempDir dir;
  auto games = std::make_shared<GamesService>(dir.path(), nullptr, nullptr);
  {
    // Held until the end of this block; the calls after the block need the lock to be free.
    auto held = games->games_lock().try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(games->remove({{"approved", true}}),
              std::unexpected(std::string("Godot is in use. Stop the build before removing setup")));
    // Missing approval is reported even while the lock is held, so approval is checked before the
    // lock.
    EXPECT_EQ(games->remove(Json::object()), std::unexpected(std::string("Choose Remove Godot in Settings")));
    // The build refuses before it would wait for the lock.
    const GamesTool tool(games);
    auto built = tool.call("games.build", Json{{"name", "d"}, {"files", {{"project.godot", ""}}}}, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), "tool error: Game building requires a Mac with Apple silicon");
  }
  const GamesTool tool(games);
  EXPECT_EQ(tool.call("games.prepare", Json::object(), {}).error().text(), "tool error: CAD requires macOS");
  // The acquired lock is a temporary that is gone before the next statement, so the removal below
  // is not told that Godot is in use.
  EXPECT_TRUE(games->games_lock().try_acquire()) << "the lock is free again";
  EXPECT_EQ(games->remove({{"approved", true}}), std::unexpected(std::string("CAD requires macOS")));
}

// Uses the provider list the builder put into the app, so it fails if the integration labels are
// left out there, which the tests on the class alone would not notice.
TEST_F(IntegrationsTest, TheInteractionEngineAsksTheIntegrationLabels) {
  const auto& providers = app_->host_config().interaction.label_providers;
  const interact::Labels labels(providers);
  EXPECT_EQ(labels.activity_line("cad.build", Json::object()), "Building model");
  EXPECT_EQ(labels.result_summary("agents.delegate", true, "writer done task t-7"), "writer finished");
}

}  // namespace
}  // namespace qiv::app
