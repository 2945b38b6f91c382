// The first road through the whole program, in process and without HTTP:
// the desktop application built on a temporary home with the scripted
// model, its host opened, a message sent in manual mode whose reply writes a
// file, the write approved once, and the file in the project's folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "app/prompts.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kScript = R"([
  {"content": "I will save the list as packing.md.",
   "tool_calls": [{"name": "files.write",
                   "arguments": {"path": "packing.md", "text": "# Packing list\n\n- passport\n"}}]},
  {"content": "Saved packing.md."}
])";

class DesktopMilestone : public ::testing::Test {
 protected:
  DesktopMilestone() {
    ::setenv("QIV_MOCK_SCRIPT", dir_.write("script.json", kScript).c_str(), 1);
    ::setenv("QIV_MOCK_DELAY_MS", "0", 1);
    // A test that goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) give_up_.request_stop();
    });
  }
  ~DesktopMilestone() override {
    ::unsetenv("QIV_MOCK_SCRIPT");
    ::unsetenv("QIV_MOCK_DELAY_MS");
    watchdog_.request_stop();
  }

  // The next events up to and including the first of that kind.
  Json until(BroadcastReceiver<ui::HostEvent>& events, std::string_view kind) {
    for (;;) {
      auto got = events.recv(give_up_.get_token());
      auto* event = std::get_if<ui::HostEvent>(&got);
      if (!event) {
        ADD_FAILURE() << "no `" << kind << "` event came";
        return Json::object();
      }
      if ((**event)["kind"] == kind) return **event;
      if ((**event)["kind"] == "turn_finished") {
        ADD_FAILURE() << "the turn finished before `" << kind << "`: " << (**event).dump();
        return Json::object();
      }
    }
  }

  qiv::testing::TempDir dir_;
  std::stop_source give_up_;
  std::jthread watchdog_;
};

TEST_F(DesktopMilestone, ASentMessageWritesItsFileAfterOneApproval) {
  const auto home = dir_ / "home";
  auto app = devirir_build(home, ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                   .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<ui::Host> host = opened->host;
  auto events = host->event_hub().subscribe();

  auto hello = host->call("hello", Json::object(), {}, {});
  ASSERT_TRUE(hello) << hello.error();

  // The chat opened in the project "Personal", made for it.
  auto projects = store::store_project_list(host->store());
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->front().name, "Personal");
  auto folder = app->host_config().interaction.runtime->runtime().engine()->project_workspace(projects->front().id);
  ASSERT_TRUE(folder) << folder.error().message();
  const auto written = *folder / "packing.md";

  auto manual = host->call("execution_mode", Json{{"mode", "manual"}, {"revision", 0}}, {}, {});
  ASSERT_TRUE(manual) << manual.error();
  auto sent = host->call("send", Json{{"text", "Make a packing checklist and save it as packing.md."}}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  const Json approval = until(events, "approval");
  ASSERT_TRUE(approval.contains("id")) << approval.dump();
  EXPECT_FALSE(std::filesystem::exists(written)) << "nothing is written before the approval";
  // Answered as the window answers: for the person at this computer.
  ui::CallStamp window;
  window.person = true;
  auto approved = host->call("approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}, window, {});
  ASSERT_TRUE(approved) << approved.error();
  const Json finished = until(events, "turn_finished");
  EXPECT_EQ(finished["ok"], true) << finished.dump();

  EXPECT_EQ(qiv::testing::read_file(written), "# Packing list\n\n- passport\n");

  // The model was told the desktop's own instructions.
  {
    auto chat = host->chats().current();
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    auto mock = std::dynamic_pointer_cast<const model::MockClient>(lock->session().first_model());
    ASSERT_TRUE(mock);
    const auto requests = mock->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.front().system.starts_with(devirir_prompt_set().instructions)) << requests.front().system;
  }
  host->close();
}

// The person's tool list names the tools the program gives its agents.
TEST_F(DesktopMilestone, TheToolListShowsTheProgramsOwnTools) {
  auto app = devirir_build(dir_ / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                            .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<ui::Host> host = opened->host;
  ASSERT_TRUE(host->call("hello", Json::object(), {}, {}));
  auto projects = store::store_project_list(host->store());
  ASSERT_TRUE(projects && projects->size() == 1u);

  const ui::ResourceRef ref{{host->runtime_id(), projects->front().id, host->chats().current()->session_id()},
                            ui::ResourceKind::project, "", {}};
  auto listed = ui::run_resource_operation(*host, ref, ui::ResourceOperation{ui::ResourceOperationKind::tools, nullptr},
                                             ui::ResourceCaller::person, {});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const Json& entry : *listed) names.push_back(entry["name"].get<std::string>());
  EXPECT_TRUE(std::ranges::is_sorted(names)) << listed->dump();
  for (std::string_view wanted : {"files.write", "files.read", "process.start"}) {
    EXPECT_NE(std::ranges::find(names, wanted), names.end()) << wanted << " in " << listed->dump();
  }
  host->close();
}

}  // namespace
}  // namespace qiv::app
