// The action engine: every action an agent, the person or the runtime asks
// for (reading or writing a project file, running a process, calling an
// outside program) is carried out by one call of the Engine.
//
//   auto engine = std::make_shared<Engine>(store);
//   (void)engine->try_register_adapter(std::make_shared<FilesAdapter>());
//   auto inv = engine->execute(project, "files.read", input, {.scope = turn});
//   // inv: the stored Invocation (ok, failed, or pending_approval), or a RuntimeError
//
// One call, in order:
//  1. the project scope (an engine bound to a project serves only that one);
//  2. the action's descriptor, from the adapters available to the project;
//  3. the invocation: a new one (after resolving an "artifact" reference in
//     the input), or the one the person reviewed, which must still describe
//     this very call (action, input, work, risk and descriptor digest);
//  4. the gate: run now, store as pending_approval and return, or refuse;
//  5. run: reserve the effect with the guard, record the row running (a
//     reviewed invocation is claimed from pending_approval by one guarded
//     store transaction, so only one execution ever runs it), start;
//  6. the adapter that declared the descriptor runs the call on a thread of
//     its own;
//  7. the finish: the produced artifacts are stored (all of them or none),
//     then the invocation ok or failed; or, when the tool published its own
//     final record, that record read back and checked.
// A tool's failure is a finished invocation with status failed, not an
// error. The engine's own refusals and failures are RuntimeError.
//
// The gate (reviewed: the caller ran an approval step; approved: the call
// is allowed to change state):
//   risk not mutate                      runs (unless the guard refuses, or
//                                        has no route for it)
//   mutate, guard covers, not person-only  runs
//   mutate, no guard, not person-only    runs when approved
//   mutate, person-only, or the guard does not cover it
//                                        runs when reviewed and approved
//
// Cancellation: a call stops when its scope is cancelled or its stop token
// is requested. Before anything is recorded it is refused (nothing stored).
// Once its row is recorded it returns at once: the tool (if started) is told
// to stop through its context and its result is dropped, the effect
// reservation is abandoned, and the row is marked failed ("the action was
// cancelled before it ran" / "the action was cancelled while it ran"), so no
// row claims a run that did not finish. A tool that finished before the
// cancellation is recorded as usual.
//
// Registration happens while the runtime is built; afterwards the engine is
// shared and called from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/guard.hpp"
#include "qiv/runtime/engine/store_services.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime {

using CallResult = std::expected<Invocation, RuntimeError>;

// How one call is made.
struct CallOptions {
  // The call may change state (the caller's approval).
  bool approved = false;
  // Cancelling it stops the call; handed to the tool.
  std::shared_ptr<CancelScope> scope;
  // Requested when the caller abandons the call.
  std::stop_token stop;
  std::shared_ptr<CallObserver> observer;
};

// The descriptor of an action and the adapter that declared it.
struct FoundAction {
  std::shared_ptr<ToolAdapter> adapter;
  ActionDescriptor descriptor;
};

// The store's content services (see store_services.hpp). Without blobs no
// artifact can be stored; without an index nothing is indexed; without a
// publication reader no tool's own publication is ever found.
struct EngineServices {
  std::shared_ptr<const BlobStore> blobs;
  std::shared_ptr<const ArtifactTextIndex> index;
  std::shared_ptr<const PublicationReader> publications;

  // All three over the store itself (store_services.hpp).
  static EngineServices of_store(const std::shared_ptr<store::Store>& store);
};

// What a turn or run sets on its engine.
struct EngineSettings {
  std::optional<std::string> bound_project;  // serve only this project
  std::optional<std::string> work;           // the work item acted for
  std::optional<std::string> narration;
  std::vector<std::string> extras;           // handed to every call
  std::optional<std::string> task;           // the task calls are made for
};

using AdapterList = std::vector<std::shared_ptr<ToolAdapter>>;

class Engine {
 public:
  explicit Engine(std::shared_ptr<store::Store> store, EngineServices services = {}, EngineSettings settings = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Another engine over the same adapters, sources, store, pictures and
  // prior file states, with its own settings and the same guard.
  std::shared_ptr<Engine> derive(EngineSettings settings) const;
  // The same, offering exactly `adapters`: no registered adapter, source or
  // plugin adds to the list, and registrations made later do not reach it.
  std::shared_ptr<Engine> derive(EngineSettings settings, AdapterList adapters) const;
  // This engine's settings over exactly `adapters`.
  std::shared_ptr<Engine> with_adapters(AdapterList adapters) const;
  // The engine of one turn: exactly `adapters`, bound to `project` unless
  // already bound to one.
  std::shared_ptr<Engine> with_turn_adapters(std::string_view project, AdapterList adapters) const;

  const EngineSettings& settings() const { return settings_; }
  const std::shared_ptr<store::Store>& store() const;

  // ---- The runtime's end ----

  // Shared by every engine derived from the same one. Cancelling it refuses
  // every call not yet begun ("cancelled before it ran") and stops the calls
  // waiting for their tools; a tool told to stop may still run to its end.
  const std::shared_ptr<CancelScope>& root_scope() const;
  // The tool runs that have not yet ended.
  std::size_t actions_in_flight() const;

  // ---- Registration ----

  // Appends the adapter; refused when a registered source reserves its
  // namespace ("Tool namespace `x` is reserved").
  [[nodiscard]] std::expected<void, RuntimeError> try_register_adapter(std::shared_ptr<ToolAdapter> adapter);
  // Appends the source; refused when a namespace it reserves is empty,
  // reserved twice or already in use by an adapter, a plugin or another
  // source ("Tool namespace `x` is already in use").
  [[nodiscard]] std::expected<void, RuntimeError> try_register_source(std::shared_ptr<ToolSource> source);
  void add_view_resolver(std::shared_ptr<FileViewResolver> resolver);
  void set_plugins(std::shared_ptr<PluginSet> plugins);
  // The providers of per-agent adapters, in the order they were added.
  void add_per_agent_tools(std::shared_ptr<PerAgentTools> provider);
  std::vector<std::shared_ptr<PerAgentTools>> per_agent_tools() const;
  // Joins the guard to the one installed (see combine_guards).
  void add_guard(std::shared_ptr<ActionGuard> guard);
  bool has_guard() const;
  // The guard installed, or none.
  std::shared_ptr<ActionGuard> guard() const;

  // ---- Adapters ----

  // Registered adapters, then running plugins', then those of the sources,
  // each namespace offered once (ToolRegistry::collect_tools); empty when
  // the engine is bound to another project.
  std::vector<std::shared_ptr<ToolAdapter>> adapters_for_project(std::string_view project) const;
  std::vector<std::shared_ptr<ToolAdapter>> all_adapters() const;
  // The namespaces of the app's own tools, which no plugin may take: the
  // registered adapters', then those the sources reserve.
  std::vector<std::string> own_namespaces() const;
  // The plugin set attached, or none.
  std::shared_ptr<PluginSet> plugins() const;
  // The first descriptor named `action`, adapter by adapter in list order.
  static std::optional<FoundAction> find_descriptor(const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                                    std::string_view action);

  // ---- Folders, artifacts, pictures ----

  [[nodiscard]] std::expected<std::filesystem::path, RuntimeError> project_workspace(std::string_view project) const;
  const std::shared_ptr<const BlobStore>& blobs() const;
  // Keeps the items as artifacts of the call, every row or none, the way a
  // call's own produced items are kept (blobs, then rows, then text-like
  // content in the full-text index); their ids, in order.
  [[nodiscard]] std::expected<std::vector<std::string>, RuntimeError> keep_produced(std::string_view project,
                                                                                   const Invocation& invocation,
                                                                                   std::vector<ProducedItem> items) const {
    return publish_produced(project, invocation, std::move(items));
  }
  // The pictures the call produced (removed from the engine); the first of
  // them stays findable by picture_by_locator among the latest twelve.
  std::vector<CallPicture> take_pictures(std::string_view invocation) const;
  // "inv:<id>" (any number of prefixes) or the bare id.
  std::optional<CallPicture> picture_by_locator(std::string_view locator) const;
  // The prior states of the files the call changed, as its tool reported.
  std::vector<FileState> befores(std::string_view invocation) const;
  // The input with its "artifact" text replaced by the full id of the
  // project's artifact it names (id, prefix or name, "art:" prefixes
  // stripped). Without a guard a reference that names nothing stays as
  // written; with one it is refused.
  [[nodiscard]] std::expected<Json, RuntimeError> resolve_artifact_reference(std::string_view project, Json input) const;

  // ---- Calls ----

  // An action asked for directly (no approval step ran).
  [[nodiscard]] CallResult execute(std::string_view project, std::string_view action, Json input, CallOptions options = {}) const;
  // An action asked for after the caller's approval step, with the
  // invocation the person reviewed when there is one.
  [[nodiscard]] CallResult execute_decided(std::string_view project, std::string_view action, Json input,
                             std::optional<Invocation> reviewed, CallOptions options = {}) const;
  // Takes up a stored pending_approval invocation: checks that it still
  // belongs to this engine's work and still describes the same action, asks
  // for the decision (always put to the person), then records the denial or
  // runs it as reviewed and approved. A wait for the decision that is
  // stopped leaves it pending and returns it as stored.
  [[nodiscard]] CallResult resume_pending(std::string_view project, std::string_view invocation, Approvals& approvals,
                            std::stop_token stop = {}) const;

 private:
  // Adds to the registry once `check` (run outside the lock on a copy of the
  // adapters, sources and plugins) passed for the registry as it still is.
  template <typename Check, typename Add>
  [[nodiscard]] std::expected<void, RuntimeError> register_checked(Check&& check, Add&& add);

  struct Shared;
  struct Call;

  Engine(std::shared_ptr<Shared> shared, EngineSettings settings, std::shared_ptr<ActionGuard> guard,
         std::shared_ptr<const AdapterList> fixed);

  [[nodiscard]] CallResult run_call(std::string_view project, std::string_view action, Json input, const CallOptions& options,
                      bool reviewed, std::optional<Invocation> reviewed_invocation) const;
  [[nodiscard]] std::expected<std::vector<std::string>, RuntimeError> publish_produced(std::string_view project,
                                                                         const Invocation& invocation,
                                                                         std::vector<ProducedItem> items) const;
  [[nodiscard]] std::expected<std::optional<Invocation>, RuntimeError> read_publication(std::string_view project,
                                                                          const Invocation& running) const;

  std::shared_ptr<Shared> shared_;
  EngineSettings settings_;
  // Set on a copy made over a given list: that list, and nothing else.
  std::shared_ptr<const AdapterList> fixed_;
  mutable std::mutex guard_mutex_;
  std::shared_ptr<ActionGuard> guard_;
};

}  // namespace qiv::runtime
