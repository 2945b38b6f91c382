// A host on the real interaction engine whose mock model follows a script
// and whose one tool, notes.write, writes a file into the workspace: what a
// chat turn runs on end to end. The bodies are in
// interaction_turn_test_support.cpp, compiled once, so the tests do not pay
// for the engine's headers.
#pragma once

#include <memory>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
class OrchestratorOpener;
}
namespace qiv::model {
class MockClient;
class ModelClient;
}
namespace qiv::runtime::harness {
struct PromptSet;
}
namespace qiv::ui {
class ChatHandle;
class Host;
struct ChatTurnServices;
}  // namespace qiv::ui

namespace qiv::ui::testing {

class HubReader;

// A scripted reply of the model: a call writing `path`, or an answer.
Json write_reply(std::string_view path);
Json answer_reply(std::string_view text);

struct RealHost {
  qiv::testing::TempDir dir;
  std::shared_ptr<model::MockClient> mock;  // none when the test gave its own model
  std::shared_ptr<Host> host;
  std::unique_ptr<HubReader> hub;  // the page's events since the host opened

  // `services` none: the host's defaults.
  // `replies` none: one write of a.md, then "Wrote a.md.".
  // `model` in place of the scripted mock, when given.
  explicit RealHost(std::shared_ptr<const ChatTurnServices> services = nullptr,
                    std::shared_ptr<interact::OrchestratorOpener> opener = nullptr, Json replies = nullptr,
                    std::shared_ptr<const model::ModelClient> model = nullptr);
  ~RealHost();
};

// The current chat in mode manual: every change waits for the person.
void set_manual(RealHost& h);

// Another chat beside the current one, on a session `id` stored for it in
// the current chat's project; its approvals are forwarded as the first's.
std::shared_ptr<ChatHandle> open_stored_chat(RealHost& h, const std::string& id);

// The host's turn services, the defaults but for what every turn's agent is
// told.
std::shared_ptr<const ChatTurnServices> turn_services_telling(const runtime::harness::PromptSet& prompts);

}  // namespace qiv::ui::testing
