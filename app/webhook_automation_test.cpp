// An automation as a new user sets one up: the desktop application built on
// a temporary home with the scripted model, its host served on loopback,
// the automation saved, checked, its webhook address set up and checked,
// prepared and activated through the page's resource calls, and one signed
// event sent to its address over HTTP. Its General step writes the file it
// was asked for.
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "app/webhook_orders_test_support.hpp"
#include "qiv/core/record.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/serve/server.hpp"
#include "qiv/ui/webhooks/signing.hpp"

namespace qiv::app {
namespace {

// Wall-clock milliseconds since the Unix epoch, used as the time in the event's signature. The
// polling deadline further down uses the steady clock instead, so a change of system time cannot
// shorten or lengthen the wait.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class WebhookAutomation : public ::testing::Test {
 protected:
  // The environment is process-wide, so both variables are set before the test body builds the
  // application, and the destructor removes them.
  WebhookAutomation() {
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", kOrdersScript).c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "0", 1);
  }
  // This also runs after an ASSERT has ended the test early, when either pointer may still be
  // null. The server was started on the host, so it stops before the host closes.
  ~WebhookAutomation() override {
    if (server_) server_->stop();
    if (host_) host_->close();
    ::unsetenv("QIV_MOCK_SCRIPT");
    ::unsetenv("QIV_MOCK_DELAY_MS");
  }

  // A resource call on the project, as the page makes it.
  Json project_call(std::string_view kind, Json input) {
    // The reference is rebuilt on each call from the host's current chat, so host_ and project_
    // must be set before the first call.
    const ui::ResourceRef ref{{host_->runtime_id(), project_, host_->chats().current()->session_id()},
                              ui::ResourceKind::project, "", {}};
    auto answer = host_->call("resource",
                              Json{{"ref", rec::write_value(ref)}, {"operation", {{"kind", kind}, {"input", input}}}},
                              {}, {});
    // ASSERT returns without a value and cannot be used in a function that returns Json. A failed
    // call is recorded here and yields null, on which the callers' contains and is_object checks
    // are false.
    EXPECT_TRUE(answer) << kind << ": " << (answer ? std::string() : answer.error().full_text());
    return answer ? *answer : Json();
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the host and server pointers are released.
  qiv::testing::TempDir dir_;
  std::shared_ptr<ui::Host> host_;
  std::shared_ptr<ui::HttpServer> server_;
  std::string project_;
};

TEST_F(WebhookAutomation, ASignedEventRunsTheGeneralStepThatWritesItsFile) {
  auto app = devirir_build(dir_ / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                            .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  host_ = opened->host;
  ASSERT_TRUE(host_->call("hello", Json::object(), {}, {}));
  auto projects = store::store_project_list(host_->store());
  // The home is new, so exactly one project is expected, and its id scopes the calls that follow.
  ASSERT_TRUE(projects && projects->size() == 1u);
  project_ = projects->front().id;
  auto folder = app->host_config().interaction.runtime->runtime().engine()->project_workspace(project_);
  ASSERT_TRUE(folder) << folder.error().message();

  // Port 0 lets the system pick a free port, which is read back from the running server to form
  // the base address.
  auto served = ui::HttpServer::start("127.0.0.1:0", ui::HttpServer::Inputs{.host = host_,
                                                                            .page = nullptr,
                                                                            .mode = ui::AccessMode::with_one_time_token(),
                                                                            .entry_url = std::nullopt,
                                                                            .timings = {}});
  ASSERT_TRUE(served) << served.error();
  server_ = *served;
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";

  // Saved, checked, its address set up and checked, prepared and activated.
  const Json draft = *parse_json(kOrdersDraft);
  // The receipt's revision is handed back as "expected" to both the webhook setup and the
  // preparation, so no other save may come between them.
  const Json receipt = project_call("automation_save", Json{{"draft", draft}, {"request", "save-orders"}});
  ASSERT_TRUE(receipt.contains("automation")) << receipt.dump();
  const std::string automation = receipt["automation"].get<std::string>();
  const Json checked = project_call("automation_validate", Json{{"draft", draft}});
  ASSERT_EQ(checked.value("can_save", false), true) << checked.dump();
  const Json made = project_call("webhook_setup", Json{{"base", base}, {"automation", automation},
                                                        {"expected", receipt["revision"]}, {"request", "hook-orders"},
                                                        {"max_per_hour", 60}});
  ASSERT_TRUE(made.contains("secret")) << made.dump();
  const Json endpoint = made["endpoint"];
  ASSERT_TRUE(project_call("webhook_probe", Json{{"endpoint", endpoint["id"]}, {"connection", endpoint["draft"]["id"]}})
                  .is_object());
  // Preparing returns an id and a digest, and activation has to present both.
  const Json activation =
      project_call("automation_prepare", Json{{"automation", automation}, {"expected", receipt["revision"]}});
  ASSERT_TRUE(activation.contains("id")) << activation.dump();
  ASSERT_TRUE(project_call("automation_activate", Json{{"automation", automation},
                                                       {"activation", activation["id"]},
                                                       {"digest", activation["digest"]}})
                  .is_object());

  // One signed event, over HTTP, on the address's active connection.
  const ui::WebhookSigningContext cx{endpoint["id"].get<std::string>(), endpoint["draft"]["id"].get<std::string>(),
                                     made["secret"].get<std::string>()};
  // The draft declares no inputs, so the object is empty. This one string is both signed and sent;
  // signing a separately formatted copy could cover different bytes.
  const std::string body = R"({"inputs":{}})";
  model::http::Request request;
  request.method = "POST";
  request.url = base + "webhooks/v1/" + cx.endpoint;
  request.headers.add("content-type", "application/json");
  for (auto& [name, value] : ui::webhook_sign_request(cx, ui::WebhookMode::deliver, now_ms(), "order.placed", body)) {
    request.headers.add(name, value);
  }
  request.body = body;
  model::http::Options options;
  options.proxy = "";
  auto sent = model::http::send(request, options);
  ASSERT_TRUE(sent) << sent.error().full_text();
  // The 202 reply carries only the run's id for later use; the work may still be going on, hence
  // the polling below.
  ASSERT_EQ(sent->status, 202) << sent->body;
  const std::string run_id = parse_json(sent->body).value()["run"].get<std::string>();

  Json run;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    run = project_call("automation_execution", Json{{"run", run_id}});
    const std::string phase = run.value("phase", "");
    // Any phase but these three ends the loop, including a failure or a missing phase, which reads
    // as "". The check for "completed" after the loop tells them apart. The deadline is tested
    // only after this line, so a run found finished on a late poll still counts.
    if (phase != "pending" && phase != "running" && phase != "waiting_approval") break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run did not end: " << run.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(run["phase"], "completed") << run.dump();
  // The script's \n escapes become real line breaks when its JSON is parsed, giving a heading, a
  // blank line and one list item.
  EXPECT_EQ(qiv::testing::read_file(*folder / "order.md"), "# Order\n\n- tea\n");
  // The scripted model's first reply only calls the tool, so the output text comes from its
  // second.
  EXPECT_EQ(run["output"]["text"], "Noted the order in order.md.") << run.dump();

  // The step's turn counts the write it made.
  const std::string conversation = run["steps"][0]["conversation"].get<std::string>();
  auto turn = store::store_session_turn_get(host_->store(), conversation, 0);
  // Two checks are needed: the outer one for the lookup itself, the inner one for a turn being
  // present at index 0.
  ASSERT_TRUE(turn && *turn) << conversation;
  EXPECT_EQ((**turn)["metrics"]["tool_calls"], 1) << (**turn).dump();
}

}  // namespace
}  // namespace qiv::app
