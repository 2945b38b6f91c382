// A General step of an automation run with the program's own web tools: a
// grant that names web.fetch reads a public page, and the web tools' address
// guard still refuses this computer's own addresses inside the step.
#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/automation/agent_steps.hpp"
#include "qiv/orchestrate/automation/general_steps.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/tools/web/web_test_support.hpp"
#include "qiv/tools/web/web_tools.hpp"

namespace qiv::orchestrate {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::Reply;
using testing::RunRecord;

constexpr std::string_view kReadStep = R"([
    {"id":"s1","name":"Read","action":{"kind":"agent","target":{"kind":"general"},"prompt":"How long does green tea steep?"}}])";

model::ModelReply fetches(std::string url, std::string id) {
  return model::ModelReply{
      .text = "", .tool_calls = {model::ToolCall{std::move(id), "web.fetch", Json{{"url", std::move(url)}}}}, .usage = {}};
}
model::ModelReply says(std::string text) { return model::ModelReply{.text = std::move(text), .tool_calls = {}, .usage = {}}; }

class GeneralStepWeb : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // The web client resolves "tea.test" to the loopback fixture, whose one
    // port the guard lets through; any other address of this machine it
    // refuses as the program's guard does.
    names_.first["tea.test"] = {"127.0.0.1"};
    web_ = std::make_shared<tools::web::WebTools>(tools::web::WebSettings{},
                                                   tools::web::web_client(
                                                       tools::web::testing::fixture_config(names_, {server_.port()})));
    for (const auto& d : web_->descriptors()) {
      if (d.name == "web.fetch") descriptors_["web.fetch"] = d;
    }
    authority_ = R"({"actions":[{"action":"web.fetch","inputs":{"url":{"kind":"free"}},"unattended":true,)"
                 R"("per_run":5,"quota":{"count":5,"window_ms":60000}}]})";
    selections_["s1"] = FrozenSelection{"mock:m", std::nullopt};
  }

  void start(model::SharedClient client) {
    orch_.reset();
    auto turn = step_turn_config();
    auto c = config();
    auto models = std::make_shared<testing::ClientModels>();
    models->client_ = std::move(client);
    c.models = std::move(models);
    c.agent_settings.tool_providers.push_back([web = web_](std::string_view) { return web; });
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    feed_.emplace(orch_->events().subscribe());
    auto general = std::make_shared<GeneralStepTurns>(turn, std::chrono::milliseconds(2));
    services_.agent_steps = std::make_shared<TaskAgentSteps>(system_clock(), std::chrono::milliseconds(2), general);
    start_drivers();
  }

  FakeHttpServer server_;
  tools::web::testing::FakeNames names_;
  std::shared_ptr<tools::web::WebTools> web_;
};

TEST_F(GeneralStepWeb, AGrantNamingWebFetchReadsAPublicPageAndNeverThisMachine) {
  ASSERT_TRUE(descriptors_.contains("web.fetch"));
  server_.on("GET", "/green", [](const qiv::testing::RecordedRequest&) {
    return Reply::whole(200, "<html><body><p>Steep green tea for two minutes.</p></body></html>",
                        {{"Content-Type", "text/html; charset=utf-8"}});
  });
  const std::string page = "http://tea.test:" + std::to_string(server_.port()) + "/green";
  model::MockSetup setup;
  setup.replies = {fetches(page, "c1"), fetches("http://127.0.0.1:1/admin", "c2"), says("Two minutes."),
                   says("Two minutes.")};
  auto model = std::make_shared<model::MockClient>(std::move(setup));
  start(model);
  const auto id = admit(kReadStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);

  // The fetch of this machine was refused, so the step did not do what its
  // answer says: it fails, naming the call and why.
  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::failed) << done.error.value_or("");
  EXPECT_EQ(done.error.value_or(""),
            "`web.fetch` failed: tool error: refused: 127.0.0.1 is this machine or a private network");
  EXPECT_EQ(server_.requests().size(), 1u);

  // What the model was told after each call.
  std::string told;
  for (const auto& request : model->requests()) {
    for (const auto& message : request.messages) told += message.content + "\n";
  }
  EXPECT_NE(told.find("Steep green tea for two minutes."), std::string::npos) << told;
  EXPECT_NE(told.find("refused: 127.0.0.1 is this machine or a private network"), std::string::npos) << told;
}

}  // namespace
}  // namespace qiv::orchestrate
