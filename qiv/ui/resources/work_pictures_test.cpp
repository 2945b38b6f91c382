// A General work request sent with a picture: work_execute begins its turn
// with the picture loaded again from the project folder, and refuses to
// begin it once the file changed. The chats run on the real engine; the
// work's lanes open on a model that keeps what each turn was given.
#include <gtest/gtest.h>

#include <fstream>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/work_arms.hpp"
#include "qiv/ui/host/hub_test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;

// Opens every lane of the work on `client`.
class ClientLanes final : public orchestrate::testing::ScriptedModels {
 public:
  explicit ClientLanes(model::SharedClient client) : client_(std::move(client)) {}

  // The base class still builds the lane, and its error passes through untouched. Only a lane that
  // did open has its models replaced, and one client fills both places of the pair, so whichever
  // the turn uses, the call reaches `client_`.
  [[nodiscard]] std::expected<orchestrate::OpenedLane, orchestrate::OrchError> lane_open(
      std::string_view key, const std::optional<std::string>& model, std::stop_token stop) override {
    auto lane = ScriptedModels::lane_open(key, model, stop);
    if (lane) lane->models = runtime::ModelPair{client_, client_};
    return lane;
  }

 private:
  const model::SharedClient client_;
};

// SetUp opens the orchestrator once, while open() may replace the host within a test. Work
// admitted through one host can therefore be executed through the next, which the last test relies
// on.
class WorkPictures : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void SetUp() override {
    // The same model object serves the runtime and, through ClientLanes, the work's lanes, so
    // seen() covers both. The tests expect exactly one entry for a begun turn, with critic and
    // planner switched off.
    rebuild_runtime([this](sdk::QivBuilder& builder) { builder.provider(model).critic(false).planner(false); });
    ASSERT_TRUE(store);
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = store;
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.models = std::make_shared<ClientLanes>(model);
    auto orch = orchestrate::Orchestrator::open(std::move(config));
    ASSERT_TRUE(orch) << orch.error().full_text();
    // The lambda keeps its own copy of the handle, because the local `orch` ends with SetUp. It is
    // set before open(), which takes the next engine.
    configure = [orch = *orch](interact::InteractionConfig& c) { c.orchestrator = orch; };
    open(true);
  }

  // A host that begins chat turns, or one given no way to.
  void open(bool turns) {
    // Null on the first call, from SetUp; later the earlier host is closed before another opens.
    if (host) host->close();
    HostOptions o = host_options(next_engine(), {}, {});
    if (!turns) o.routes.begin_turn = nullptr;
    o.resources = std::make_shared<ResourceServices>();
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    // A failed assertion returns from open() alone, leaving `host` as it was: null the first time,
    // the closed host after that.
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  void TearDown() override {
    // SetUp can stop at an assertion before any host exists.
    if (host) host->close();
  }

  CallResult run(K kind, Json input) {
    // Built on each call, since the runtime id belongs to the current host and open() may have
    // replaced it.
    const ResourceRef ref{{host->runtime_id(), project.id, "first"}, ResourceKind::project, "", {}};
    return run_resource_operation(*host, ref, ResourceOperation{kind, std::move(input)}, ResourceCaller::person, {});
  }

  void write_picture(const std::string& bytes) {
    std::filesystem::create_directories(*project.workspace);
    // Writing again replaces the whole file. Binary mode keeps the line-ending bytes of kPng as
    // they are, and the temporary stream closes at the end of the statement, so the bytes are
    // written out before the next operation reads them.
    std::ofstream(std::filesystem::path(*project.workspace) / "a.png", std::ios::binary) << bytes;
  }

  // A General request sent with a.png; its receipt.
  Json admit(const std::string& request) {
    const Json task{{"objective", "what is in " + request}, {"images", {"a.png"}}, {"person", true}};
    auto receipt =
        run(K::work_admit, Json{{"target", {{"kind", "general"}}}, {"task", task}, {"request_id", request}});
    EXPECT_TRUE(receipt) << receipt.error();
    // ASSERT cannot be used in a function that returns a value, so a failure yields a null Json
    // and callers check is_object() before using the id.
    return receipt ? *receipt : Json();
  }

  const std::shared_ptr<testing::NoteModel> model = std::make_shared<testing::NoteModel>(false);
  std::shared_ptr<Host> host;
};

// Tests append one letter, giving 13 bytes that differ only in the last one.
const std::string kPng = "\x89PNG\r\n\x1a\n....";

TEST_F(WorkPictures, TheTurnBeginsWithThePictureThatWasSent) {
  write_picture(kPng + "a");
  const Json receipt = admit("r1");
  ASSERT_TRUE(receipt.is_object());
  testing::HubReader hub(host->event_hub());
  auto begun = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_TRUE(begun) << begun.error();
  // work_execute only begins the turn; waiting for its end comes before reading what the model
  // saw.
  const Json finished = hub.until("turn_finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  const auto seen = model->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pictures, std::vector<std::string>{kPng + "a"});
}

TEST_F(WorkPictures, APictureEditedAfterSendingStopsTheTurnBeforeItBegins) {
  write_picture(kPng + "a");
  const Json receipt = admit("r1");
  ASSERT_TRUE(receipt.is_object());
  // Same path and same length, with the last byte now `b`, so the size alone would not show the
  // change.
  write_picture(kPng + "b");
  auto refused = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The picture a.png changed or was removed after it was sent.");
  EXPECT_TRUE(model->seen().empty()) << "no turn began";
}

TEST_F(WorkPictures, AHostGivenNoWayToBeginTurnsRefusesAndTheWorkWaits) {
  open(false);
  write_picture(kPng + "a");
  const Json receipt = admit("r1");
  ASSERT_TRUE(receipt.is_object());
  auto refused = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this host begins no chat turns");
  EXPECT_TRUE(model->seen().empty()) << "no turn began";

  open(true);
  testing::HubReader hub(host->event_hub());
  // The same receipt is executed again without a new admit, so success here means the refusal did
  // not use it up.
  auto begun = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_FALSE(hub.until("turn_finished").is_null()) << "the refused work was still pending";
  // The model outlives both hosts, so a count of one also shows that the refused attempt never
  // reached it.
  EXPECT_EQ(model->seen().size(), 1u);
}

}  // namespace
}  // namespace qiv::ui
