// What the resource executor keeps and reaches beside the host: the
// subscription registry, the project Terminal route table and the seams of
// the services other parts give it.
//
// The orchestrator operations and the functions with a default are never
// missing: the constructor makes the product's, and nothing empties them.
// Tests plug doubles in through HostOptions.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/host/event_lines.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/system_open.hpp"
#include "qiv/ui/resources/terminals.hpp"
#include "qiv/ui/views/trace.hpp"

// Every service below is held by pointer or named in a signature only: the
// executor's includers do not pay for the engine, the lanes or the graph.
namespace qiv::interact {
struct GraphAnswer;
}

namespace qiv::model {
class LaneTable;
using SharedLaneTable = std::shared_ptr<LaneTable>;
}  // namespace qiv::model

namespace qiv::orchestrate {
class Orchestrator;
struct TaskRecord;
}  // namespace qiv::orchestrate

namespace qiv::proc {
class ProcessRegistry;
}

namespace qiv::runtime {
class Engine;
class PluginRegistry;
class ToolSource;
}  // namespace qiv::runtime

namespace qiv::runtime::skills {
struct SkillHome;
}

namespace qiv::browser {
class BrowserSessions;
}

namespace qiv::ui {

class ChatHandle;
class Host;
struct CallContext;

// Watchers are kept under (kind, project, id), "*" standing for every
// resource of a kind in the project. Every entry holds at least one watcher:
// what empties an entry deletes it. One lock, held only for map work.
struct ResourceKey {
  ResourceKind kind = ResourceKind::terminal;
  std::string project;
  std::string id;
  friend auto operator<=>(const ResourceKey&, const ResourceKey&) = default;
};

class ResourceRegistry {
 public:
  // Adds the reference to the key's set (an equal one already there stays).
  void insert(const ResourceKey& key, const ResourceRef& watcher);
  // The watchers of the key and of its kind's "*" in the project, each once.
  std::vector<ResourceRef> watchers_of(const ResourceKey& key);
  // Takes the reference out of every key's set.
  void remove_matching(const ResourceRef& watcher);
  // Takes every reference of the chat `session` out.
  void drop_subscriber(std::string_view session);
  // Deletes exactly that key's entry ("*" is not expanded).
  void remove(const ResourceKey& key);
  // The watchers under exactly that key, in the order they came.
  std::vector<ResourceRef> subscribers(const ResourceKey& key);
  bool has_key(const ResourceKey& key);

 private:
  Guarded<std::map<ResourceKey, std::vector<ResourceRef>>> entries_{"resource registry"};
};

// One project Terminal route of the host's route table (memory only).
struct ProjectRoute {
  std::string source_project;  // the project the Terminal was opened for
  std::string project;         // where it runs: that project, or its copy on a place
  std::string runtime;         // the runtime that runs it
  std::string terminal;        // empty until a Terminal is bound to the route
  std::string generation;      // of the bound Terminal, once it opened
  std::optional<std::string> place;
  std::optional<std::string> origin;  // the runtime that opened it here, for a route kept for another
  std::optional<std::string> client_owner;
  std::uint64_t next_sequence = 1;  // what the next write through the route must carry
  ResourceKind kind = ResourceKind::terminal;
};

// Copies a project to a place: the copy's answer ({ask ...}, {busy: true},
// {refused: [...]}, or what was sent), or its error. The product's is
// copy_project_to_runtime (qiv/ui/places/copy/copy_origin.hpp).
class ProjectCopier {
 public:
  virtual ~ProjectCopier() = default;
  [[nodiscard]] virtual std::expected<Json, UiError> copy_project(const CallContext& call, const Project& project,
                                                                  const PlaceLink& place, bool big,
                                                                  std::stop_token stop) = 0;
};

struct ArmContext;
struct ResourceContext;
class AgentTaskOperations;
class AutomationOperations;
class WorkItemOperations;

using interact::GraphAnswer;

// Which turn of a chat a call detail reads: a stored turn's index, or the
// running turn (else the last one).
using TurnChoice = std::optional<std::uint32_t>;

// Call `n` of the trace of the chat's turn `turn` as stored, or without a
// turn of the running turn (else the latest one); none when there is no such
// turn or call (qiv/ui/resources/trace_view.cpp).
[[nodiscard]] std::expected<std::optional<CallTrace>, UiError> chat_trace_call(store::Store& store, ChatHandle& chat,
                                                                               TurnChoice turn, std::uint64_t n,
                                                                               std::stop_token stop);

[[nodiscard]] std::expected<Json, UiError> agent_conversations_list(store::Store& store);
// The preview of a project file (qiv/ui/resources/file_preview.hpp).
[[nodiscard]] CallResult file_preview_view(const std::filesystem::path& folder, std::string_view path);



struct ResourceServices {
  ResourceServices();

  ResourceRegistry registry;
  // The host's Terminals; they share the registry, which outlives them.
  TerminalTable terminals{registry};
  Guarded<std::map<std::string, ProjectRoute, std::less<>>> routes{"project routes"};
  // The agent and task, work-item and automation operations: the product's,
  // made here, so an arm never finds one missing. Never set to null.
  std::shared_ptr<AgentTaskOperations> agent_tasks;
  std::shared_ptr<WorkItemOperations> work_items;
  std::shared_ptr<AutomationOperations> automations;
  // Cancels and drops the file views a reference owns (on unsubscribe).
  std::function<void(const ResourceRef&)> close_file_views;
  // Opens a project file in its default application (the desktop's
  // opener); the sentence that says why when it could not.
  std::function<std::expected<void, UiError>(const std::filesystem::path&)> open_file{open_with_system};
  // The preview of a project file (what file_read answers without `source`).
  std::function<CallResult(const std::filesystem::path& folder, std::string_view path)> file_preview{
      file_preview_view};
  // The one-line texts of orchestrator events, for the event feeds.
  std::function<FeedText(const Json& event)> feed_text{orch_feed_text};
  // The model layer's lanes and account limiters, which the orchestration
  // graph shows; asked at every graph, since the runtime's table is known
  // only once the runtime has opened. None (or a null table): the graph has
  // no accounts and no lanes.
  std::function<model::SharedLaneTable()> lanes;
  // The orchestration graph of an orchestrator's state; by default
  // interact::orchestration_graph (qiv/interact/interaction/graph_builder.hpp).
  std::function<std::expected<GraphAnswer, std::string>(orchestrate::Orchestrator&, model::LaneTable* lanes)>
      build_graph;
  // Call `n` of a chat turn's trace; none when the turn or the call is not
  // there. By default the stored or running turn's trace (trace_view.cpp).
  std::function<std::expected<std::optional<CallTrace>, UiError>(store::Store& store, ChatHandle& chat,
                                                                 TurnChoice turn, std::uint64_t n,
                                                                 std::stop_token stop)>
      chat_call{chat_trace_call};
  // The call `call` of a task's trace, built from the task's events (its
  // agent's turn events); none when there is no such call
  // (qiv/ui/views/trace.hpp).
  std::function<std::expected<std::optional<CallTrace>, UiError>(
      const orchestrate::TaskRecord& task, const std::vector<Json>& events, std::string_view call)>
      task_call{task_trace_call};
  // The agents of every project with their conversations, from the store
  // (qiv/ui/resources/agent_conversations.hpp).
  std::function<std::expected<Json, UiError>(store::Store& store)> agent_conversations{agent_conversations_list};
  // The project copy behind project Terminals on a place (the places
  // themselves are the host's, Host::places()): the program's assembler
  // gives the product's (qiv/ui/app/product_resources.cpp); none refuses
  // a Terminal on a place.
  std::shared_ptr<ProjectCopier> project_copy;
  // The terminal_open operation; it binds the Terminal it opens to the
  // reference's route. The product's: the project's Terminal
  // (qiv/ui/resources/terminal_arms.hpp).
  std::function<CallResult(const ArmContext&, const ResourceContext&)> terminal_open;
  // Whether the task that ends the routes of exited Terminals runs.
  std::atomic<bool> exit_watcher_started{false};
  // The Terminals a chat owns (one its set-up opened): id -> chat session.
  Guarded<std::map<std::string, std::string, std::less<>>> terminal_owners{"terminal owners"};
  // The chats attached to a Terminal besides the one that owns it: id ->
  // their sessions. Each of them reaches the Terminal as its own.
  Guarded<std::map<std::string, std::set<std::string, std::less<>>, std::less<>>> terminal_sharers{
      "terminal sharers"};
  // The runtime's project processes; none: this app starts none.
  std::shared_ptr<proc::ProcessRegistry> processes;
  // The runtime's browser pages, shared with the agents' tools (each owner
  // in a context of its own); none: this computer has no browser service.
  std::shared_ptr<browser::BrowserSessions> browser;
  // The person's plugins and the engine whose own tools' names no plugin may
  // take; no registry: this app has no plugins (qiv/ui/resources/plugin_calls.hpp).
  std::shared_ptr<runtime::PluginRegistry> plugins;
  std::shared_ptr<const runtime::Engine> plugin_engine;
  // The runtime's action engine, which `run_action` calls, `tools` lists and
  // `picture` reads the recent call pictures of; none: those operations are
  // not built in this app.
  std::shared_ptr<const runtime::Engine> actions;
  // The runtime's additional tool sources, whose actions `tools` lists after
  // the plugins' (none: only the plugins' are listed).
  std::vector<std::shared_ptr<runtime::ToolSource>> tool_sources;
  // The skills of projects and the skill packages; none: this app has none.
  std::shared_ptr<const runtime::skills::SkillHome> skills;
  // How long cancel_task waits for its command before it answers
  // {"stopping": true}; the command runs to its end either way.
  std::chrono::milliseconds cancel_wait{3000};
  // The handlers the application registers (none: no handler is known).
  std::shared_ptr<const ExtensionTable> extensions;
};

// The resource services of the host's calls: those its options gave, else
// an empty set made on first use and kept by the host from then on.
ResourceServices& resource_services(const CallContext& call);
ResourceServices& resource_services(Host& host);
// The same, from the host's slot for them.
ResourceServices& resource_services(Guarded<std::shared_ptr<ResourceServices>>& slot);

}  // namespace qiv::ui
