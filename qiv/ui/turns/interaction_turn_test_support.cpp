/*
 * Builds a host on the real engine around a scripted model and a tool that writes files, so that
 * tests can run whole chat turns. The constructor writes the script to disk, loads the mock from
 * it and opens the host with both, then starts a reader on its events; the destructor closes the
 * host. The other helpers give the script's replies, or change what the opened host has in its
 * store and its chats.
 */
#include "qiv/ui/turns/interaction_turn_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui::testing {

Json write_reply(std::string_view path) {
  Json call = Json::object({{"name", "notes.write"}, {"arguments", {{"path", path}, {"content", "hello"}}}});
  return Json::object({{"content", ""}, {"tool_calls", Json::array({call})}});
}

Json answer_reply(std::string_view text) { return Json::object({{"content", text}, {"tool_calls", Json::array()}}); }

RealHost::RealHost(std::shared_ptr<const ChatTurnServices> services,
                   std::shared_ptr<interact::OrchestratorOpener> opener, Json replies, model::SharedClient model) {
  // A model given by the test replaces the script entirely: `replies` is then ignored and `mock`
  // stays empty.
  if (!model) {
    const auto script = dir.path() / "script.json";
    if (replies.is_null()) replies = Json::array({write_reply("a.md"), answer_reply("Wrote a.md.")});
    std::ofstream(script) << print_json(replies);
    // No delay between the mock's replies, so the tests do not wait for it.
    static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
    auto scripted = model::MockClient::from_script(script, env);
    EXPECT_TRUE(scripted) << (scripted ? "" : scripted.error().message);
    if (scripted) mock = std::move(*scripted);
    // The host and the test share one client, which is how a test can read the requests the host's
    // turns made.
    model = mock;
  }

  auto write = runtime::ActionDescriptor::make("notes.write", "write a note", RiskTier::mutate);
  auto adapter = std::make_shared<runtime::testing::TestAdapter>(
      "notes", std::vector{write},
      [](std::string_view, const Json& input, const runtime::CallContext& context) -> runtime::ToolResult {
        // The path is taken relative to the workspace of the call. The temporary stream closes
        // within this statement, so the file is complete before the tool reports its result.
        std::ofstream(*context.workspace / input["path"].get<std::string>()) << input["content"].get<std::string>();
        return runtime::ToolOutput{};
      });
  host = open_real_host(dir.path() / "ws", {std::move(model), std::move(opener), adapter, std::move(services)});
  if (host) hub = std::make_unique<HubReader>(host->event_hub());
}

RealHost::~RealHost() {
  // Runs before the members are destroyed, so the host is closed while its workspace still exists;
  // `dir`, declared first, is removed last.
  if (host) host->close();
}

void set_manual(RealHost& h) {
  auto lock = h.host->chats().current()->lock_session({});
  ASSERT_TRUE(lock);
  // The mode is changed in the engine's live record and in the store under the chat's lock, so the
  // two agree when the next turn starts.
  SessionRecord& record = engine_session_record(lock->session());
  record.execution_mode = ExecutionMode::manual;
  ASSERT_TRUE(store::store_session_put(h.host->store(), record.id, record.project, record.write_json().value()));
}

std::shared_ptr<ChatHandle> open_stored_chat(RealHost& h, const std::string& id) {
  auto project = chat_project(*h.host);
  EXPECT_TRUE(project);
  if (!project) return nullptr;
  const SessionRecord record = SessionRecord::make(id, project->id, CarryPolicy{}, {});
  auto written = record.write_json();
  EXPECT_TRUE(written);
  // The session has to be in the store before the chat is opened, as the opening names it only by
  // its id.
  if (!written || !store::store_session_put(h.host->store(), id, project->id, *written)) return nullptr;
  auto chat = h.host->open_chat(ChatOpening{id, "", nullptr, std::nullopt});
  EXPECT_TRUE(chat) << (chat ? std::string() : chat.error().full_text());
  if (!chat) return nullptr;
  h.host->chats().add_open(*chat);
  return *chat;
}

std::shared_ptr<const ChatTurnServices> turn_services_telling(const runtime::harness::PromptSet& prompts) {
  auto services = std::make_shared<ChatTurnServices>();
  services->prompts = std::make_shared<const runtime::harness::PromptSet>(prompts);
  return services;
}

}  // namespace qiv::ui::testing
