// The real interaction engine of tests: a runtime in a temporary folder
// whose model is a mock client, served to the host by the
// InteractionEngine. With an opener, each project's chats reach the
// orchestrator it opens. Only names are declared here, so a test that needs
// the engine's own types includes engine.hpp and a test that only drives a
// host on it pays for none of them. The bodies are in
// real_engine_test_support.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv {
struct SessionRecord;
class ThreadSet;
}  // namespace qiv
namespace qiv::interact {
class OrchestratorOpener;
struct InteractionConfig;
struct OpenOptions;
}  // namespace qiv::interact
namespace qiv::model {
class LaneTable;
}
namespace qiv::orchestrate {
class CapacitySource;
struct TurnOutcome;
struct TurnRequest;
}  // namespace qiv::orchestrate
namespace qiv::sdk {
class AgentRuntime;
class QivBuilder;
}  // namespace qiv::sdk
namespace qiv::runtime {
class ToolAdapter;
struct ContextReport;
}  // namespace qiv::runtime

namespace qiv::ui {
class ChatSession;
class Host;
class InteractionEngine;
struct ChatTurnServices;
struct HostOptions;
struct KeyHint;
}  // namespace qiv::ui

namespace qiv::ui::testing {

// Opens each project's orchestrator over the store alone, with the given
// opening hooks (none: an orchestrator that loads nothing stored) and
// capacity source (none: the orchestrator's default).
std::shared_ptr<interact::OrchestratorOpener> store_orchestrator_opener(
    std::shared_ptr<const orchestrate::OpeningHooks> hooks = nullptr,
    std::shared_ptr<orchestrate::CapacitySource> models = nullptr);

// Opens each project's orchestrator on the runtime's store, its stored
// records loaded and its tasks run by a task worker on `threads` whose every
// turn is `turn`, on the scripted client models of tests.
std::shared_ptr<interact::OrchestratorOpener> task_worker_opener(
    ThreadSet& threads,
    std::function<orchestrate::TurnOutcome(orchestrate::Orchestrator&, const orchestrate::TurnRequest&)> turn);

// The runtime `builder` builds; none, with a failure, when it cannot be
// built.
std::optional<sdk::AgentRuntime> built_runtime(sdk::QivBuilder& builder);

// The engine "QIV" on `runtime`, its first chat as `options` choose, once
// `adjust` has added to its configuration.
std::shared_ptr<InteractionEngine> engine_on(sdk::AgentRuntime runtime, interact::OpenOptions options,
                                              const std::function<void(interact::InteractionConfig&)>& adjust = {});

std::shared_ptr<InteractionEngine> real_engine(const std::filesystem::path& workspace,
                                                std::shared_ptr<interact::OrchestratorOpener> opener = nullptr);

// The real engine over the store at `home` whose first chat is the stored
// session `session`, and whose every chat stands on `orchestrator` (none:
// chats without one); its model is a mock without delay that answers
// nothing.
std::shared_ptr<InteractionEngine> stored_session_engine(const std::filesystem::path& home, const std::string& session,
                                                          std::shared_ptr<orchestrate::Orchestrator> orchestrator = nullptr);

// What a host on the real engine is built with.
struct RealHostSetup {
  model::SharedClient model;                           // none: a mock that answers nothing
  std::shared_ptr<interact::OrchestratorOpener> opener;  // none: chats without an orchestrator
  std::shared_ptr<runtime::ToolAdapter> adapter;         // a further tool adapter, if any
  std::shared_ptr<const ChatTurnServices> services;      // none: the host's defaults
  std::shared_ptr<model::LaneTable> lanes = nullptr;     // none: the environment's
};

// A host on the real engine over `workspace` whose turns go straight to the
// model (a mock without delay, neither critic nor planner), every chat's
// approvals forwarded to the page; null, with a failure, when it cannot open.
std::shared_ptr<Host> open_real_host(const std::filesystem::path& workspace, RealHostSetup setup);

// May add to the engine's configuration and the host's options before the
// host opens.
using EngineAdjust = std::function<void(interact::InteractionConfig&, HostOptions&)>;

// A host on the real engine over `workspace` with the page's method
// dispatcher; `model` answers the chat's turns (none: a mock that answers
// nothing). Null, with a failure, when it cannot open.
std::shared_ptr<Host> open_engine_host(const std::filesystem::path& workspace, const EngineAdjust& adjust = {},
                                       model::SharedClient model = nullptr);

// Makes a project "demo" on the configuration's runtime, and its
// orchestrator, on scripted models, the engine's one orchestrator; null,
// with a failure, when either cannot be made.
std::shared_ptr<orchestrate::Orchestrator> demo_orchestrator(interact::InteractionConfig& config);

// The lane table of the runtime an interaction session's engine runs on.
std::shared_ptr<model::LaneTable> engine_lanes(ChatSession& session);

// Adds a turn with nothing in it to what the engine of an interaction
// session holds.
void add_engine_turn(ChatSession& session);

// Sets the last request the engine of an interaction session kept.
void set_engine_last_request(ChatSession& session, const runtime::ContextReport& report);

// The key hints the host gave an interaction session.
std::vector<KeyHint> engine_key_hints(ChatSession& session);

// The person's time zone as the engine of an interaction session keeps it.
std::optional<std::string> engine_time_zone(ChatSession& session);

// The record the engine keeps of an interaction session, for a test to
// change what the engine holds.
SessionRecord& engine_session_record(ChatSession& session);

}  // namespace qiv::ui::testing
