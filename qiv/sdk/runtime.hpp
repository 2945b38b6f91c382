// The runtime facade: the one place a program assembles an agent runtime
// from settings, and the assembled runtime every agent turn reads.
//
//   auto runtime = QIV_TRY(QivBuilder{}.workspace(home / "ws").provider(client).files(true).build());
//   runtime.engine_mut().try_register_source(extra);   // only before anything shares the engine
//   const auto& engine = runtime.engine();         // turns take references
//
// The builder is a plain value: each setting changes one thing and returns
// the builder, so settings chain; build() consumes it. A setting that
// replaces an object releases the one it held.
//
// build() (see QivBuilder::build):
//   1. the given engine (its builder adapters discarded), else a new engine
//      over the store opened at the workspace folder with the builder's
//      adapters and the plugin registry of that folder (plugins.json, each
//      plugin started before the store opens); the work a stop or a crash
//      left running in that store is settled first (interrupted.hpp; a
//      store error there is logged and the build goes on);
//   2. the model tiers: the router pair, else the provider for both tiers,
//      else the pair the environment names (QIV_PROVIDER ...);
//   3. the file-kind classifier of project files; the "files" adapter when
//      the files switch is on;
//   4. the builder's tool sources, strictly ("Tool namespace `x` is already
//      in use" fails the build);
//   5. the lane table: the given one, else the environment's lane settings
//      over the engine's store.
// The adapters the build registers (the builder's, files, processes, code
// runs) and the builder's sources are kept as the runtime's tool sources.
// The processes switch opens the project-process registry on the folder
// "processes" under the store root, registers its tools, adds their result
// presenter to the harness and the program installer as a capability source,
// and keeps the registry's ports of a project for the browser (without
// keeping the registry alive).
// The exec switch (or a code-run tool handed over with code_tools) offers
// code.run: without a tool the builder makes one over the store root's
// "exec" folder (none when the program did not run its entry hook); the
// tool's built-in skills are written to "exec/skills", which joins
// skill_folders ("Run code's skills not written to {}: {}" is logged
// otherwise), its adapter is registered and its result presenter added.
// The web switch builds one web tools adapter (the given one, else the
// built-in engines over the web client) and offers it to turns through a
// WebToolsProvider in turn_tools, each turn's copy asking the turn's model's
// own web search first; its results read as web_result_render writes them
// (the provider's turn handler).
// The browser switch builds one BrowserSessions on the folder "browser"
// under the store root (its project ports from the process registry when
// there is one), offers its per-owner tools to turns (each turn's owner its
// own page) with the presenter of their snapshots as their turn handler;
// the same sessions are kept for the person's view.
// The workers switch builds the table of agent programs (workers).
// The connections switch opens the connected accounts once (the given
// store, else ConnectionStore::open on the workspace folder with the
// built-in catalogue and the secret backend), registers their tools as a
// source (ConnectionTools) and puts their capabilities before the program
// installer's (ConnectionCapabilities).
// The computer switch on with a Computer state (computer_state) offers each
// turn the computer.* tools of its owner and the Computer capability as the
// turn's context provider,
// and hands the state to the runtime; on without a state it offers nothing,
// since the builder never makes a Computer state of its own.
//
// QivError is the facade's error; the person reads it by its text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/browser/tools.hpp"
#include "qiv/connect/secrets/backend.hpp"
#include "qiv/exec/tool.hpp"
#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/runtime/engine/acquire.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/runtime/plugins/registry.hpp"
#include "qiv/runtime/models/router.hpp"
#include "qiv/runtime/skills/packages/package.hpp"
#include "qiv/tools/web/web_tools.hpp"

namespace qiv::acp {
class AgentProgramTable;
}

namespace qiv::connect {
class ConnectionStore;
}  // namespace qiv::connect

namespace qiv::computer {
class ComputerState;
class ComputerProvider;
}  // namespace qiv::computer

namespace qiv::sdk {

enum class QivErrorKind { NoModel, Model, Engine, AnswerNotSaved, Other };

struct QivError {
  QivErrorKind kind = QivErrorKind::Other;
  std::string detail;  // the wrapped error's text (none for NoModel)

  static QivError no_model() { return {QivErrorKind::NoModel, {}}; }
  static QivError model(std::string text) { return {QivErrorKind::Model, std::move(text)}; }
  static QivError engine(std::string text) { return {QivErrorKind::Engine, std::move(text)}; }
  static QivError answer_not_saved(std::string text) { return {QivErrorKind::AnswerNotSaved, std::move(text)}; }
  static QivError other(std::string text) { return {QivErrorKind::Other, std::move(text)}; }

  // NoModel: "no model configured: set .provider(), .router(), or the
  // QIV_PROVIDER env var"; AnswerNotSaved: "the answer could not be saved: "
  // and the wrapped text; the other kinds the wrapped text alone.
  std::string text() const;

  friend bool operator==(const QivError&, const QivError&) = default;
};

// What the harness of every turn starts with: the turn handlers that
// present the tools' results to the model, and the context provider, the
// capability source whose note goes above the conversation and which
// acquires what the turn lacks (several combine into one
// runtime::CapabilitySources).
struct HarnessConfig {
  std::vector<std::shared_ptr<const runtime::harness::TurnHandler>> turn_handlers;
  std::shared_ptr<runtime::CapabilitySource> context_provider;
};

// Consulted once per turn for the turn's own tools. `owner` is
// "session:<session id>" for a chat turn.
class TurnToolProvider {
 public:
  virtual ~TurnToolProvider() = default;
  virtual std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view owner) = 0;
  // The adapter for a turn that runs on `model`; by default the owner's.
  virtual std::shared_ptr<runtime::ToolAdapter> turn_adapter_for_model(std::string_view owner,
                                                                       const model::SharedClient& /*model*/) {
    return turn_adapter(owner);
  }
  virtual std::shared_ptr<const runtime::harness::TurnHandler> turn_handler(std::string_view owner) = 0;
  virtual std::shared_ptr<runtime::CapabilitySource> turn_context(std::string_view owner) = 0;
};

// The runtime's web tools: the one adapter built at start, a copy of it for
// any caller, a copy for a turn with that turn's model's own web search
// asked first, and the presenter of their results.
class WebToolsProvider final : public TurnToolProvider {
 public:
  explicit WebToolsProvider(tools::web::WebTools tools)
      : tools_(std::make_shared<const tools::web::WebTools>(std::move(tools))) {}

  std::shared_ptr<runtime::ToolAdapter> adapter() const { return std::make_shared<tools::web::WebTools>(*tools_); }
  std::shared_ptr<runtime::ToolAdapter> adapter_for_model(const model::SharedClient& model) const;
  std::shared_ptr<const runtime::harness::TurnHandler> presenter() const { return tools::web::web_result_presenter(); }

  std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view) override { return adapter(); }
  std::shared_ptr<runtime::ToolAdapter> turn_adapter_for_model(std::string_view,
                                                               const model::SharedClient& model) override {
    return adapter_for_model(model);
  }
  std::shared_ptr<const runtime::harness::TurnHandler> turn_handler(std::string_view) override { return presenter(); }
  std::shared_ptr<runtime::CapabilitySource> turn_context(std::string_view) override { return nullptr; }

 private:
  std::shared_ptr<const tools::web::WebTools> tools_;
};

// The runtime's browser tools: each owner's adapter over the one
// BrowserSessions, the owner naming its page.
// The runtime's computer tools: each owner's computer.* source over the one
// Computer state.
class ComputerToolsProvider final : public TurnToolProvider {
 public:
  explicit ComputerToolsProvider(std::shared_ptr<computer::ComputerProvider> provider)
      : provider_(std::move(provider)) {}

  std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view owner) override;
  std::shared_ptr<const runtime::harness::TurnHandler> turn_handler(std::string_view) override { return nullptr; }
  // The Computer capability of the owner's turn; none while the state keeps
  // no settings file to hold the person's choice.
  std::shared_ptr<runtime::CapabilitySource> turn_context(std::string_view owner) override;

 private:
  std::shared_ptr<computer::ComputerProvider> provider_;
};

class BrowserToolsProvider final : public TurnToolProvider {
 public:
  explicit BrowserToolsProvider(std::shared_ptr<browser::BrowserToolSet> tools) : tools_(std::move(tools)) {}

  const std::shared_ptr<browser::BrowserToolSet>& tools() const { return tools_; }
  std::shared_ptr<const runtime::harness::TurnHandler> presenter() const;

  std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view owner) override {
    return tools_->adapter_for(owner);
  }
  std::shared_ptr<const runtime::harness::TurnHandler> turn_handler(std::string_view) override { return presenter(); }
  std::shared_ptr<runtime::CapabilitySource> turn_context(std::string_view) override { return nullptr; }

 private:
  std::shared_ptr<browser::BrowserToolSet> tools_;
};

// Where the runtime keeps its named secrets (qiv/connect/secrets/backend.hpp).
using connect::SecretBackend;

// What the settings view of the chat commands shows of a runtime.
struct RuntimeSettings {
  std::filesystem::path store_root;
  std::optional<std::uint32_t> context_budget;
  std::uint64_t max_steps = 40;
  bool planner = false;
  bool critic = true;
  bool changes_without_asking = false;

  // {"store_root", "context_budget" (null when it follows the model),
  // "max_steps", "planner", "critic", "allow_mutate"}, in that order, each
  // always written. A store root that is not UTF-8 fails with "path
  // contains invalid UTF-8 characters".
  [[nodiscard]] std::expected<Json, std::string> write_json_value() const;
};

// QIV_CTX_BUDGET: white space around the value ignored, then an optional
// "+" and decimal digits fitting 32 bits; anything else (or unset) is none.
std::optional<std::uint32_t> context_budget_from_env(const model::Environment& env);

class QivRuntime {
 public:
  // The presenters of the tools the build registered (files, code runs,
  // connections, processes) and the capabilities agents lack: the connected
  // accounts', then the program installer's.
  HarnessConfig harness;
  std::vector<std::string> skill_patterns;
  std::vector<std::string> instruction_files;
  std::vector<std::shared_ptr<TurnToolProvider>> turn_tools;  // web tools, browser, computer
  // The Computer state the host forwards and serves; none: computer use is dormant.
  std::shared_ptr<computer::ComputerState> computer;
  std::optional<std::uint32_t> context_budget;
  runtime::ModelPair models;
  runtime::SharedRouter router;
  std::shared_ptr<model::LaneTable> lanes;
  std::uint64_t max_steps = 40;
  bool planner = false;
  bool critic = true;
  bool changes_without_asking = false;
  // The project processes (none without the processes switch) and the
  // live ports of a project's processes (empty once the registry is gone).
  std::shared_ptr<proc::ProcessRegistry> processes;
  // The admission of code runs (none without them): the program's stop ends
  // it, so no run starts while the program winds down.
  std::shared_ptr<exec::CodeRunAdmission> code_runs;
  // The person's plugins (MCP servers), loaded from the store root when the
  // builder opened the store itself; none with a given engine.
  std::shared_ptr<runtime::PluginRegistry> plugins;
  // Folders of built-in skills, one sub-folder with a SKILL.md per skill.
  std::vector<std::filesystem::path> skill_folders;
  // The application's reviewed skill packages, in registration order.
  std::vector<runtime::skills::SkillPackage> skill_packages;
  std::function<std::vector<std::uint16_t>(const std::filesystem::path& project)> ports_of_project;
  // The browser pages of agents and of the person's view (none without the
  // browser switch).
  std::shared_ptr<browser::BrowserSessions> browser_sessions;
  // The person's connected accounts (none without the connections switch).
  std::shared_ptr<connect::ConnectionStore> connections;
  // What the person is shown of the runtime's own tools: one source over
  // the adapters the build registered (files, processes, code runs), then
  // the builder's sources, in that order. The plugins are not among them.
  std::vector<std::shared_ptr<runtime::ToolSource>> tool_sources;
  // The outside agent programs tasks can be handed to, with Grok's home in
  // "workers" under the store root (none without the workers switch). It
  // reads the builder's environment, which must outlive it.
  std::shared_ptr<const acp::AgentProgramTable> workers;

  const std::shared_ptr<runtime::Engine>& engine() const { return engine_; }
  // The engine to change, only while this runtime holds its sole reference:
  // a change once a turn holds it would reach some turns and not others.
  // Fatal ("engine_mut after the engine was shared") once anything else does.
  runtime::Engine& engine_mut();

  RuntimeSettings settings() const;

 private:
  friend class QivBuilder;
  std::shared_ptr<runtime::Engine> engine_;
};

// The settings view's lines: {"context budget", ...}, {"max steps", ...},
// {"planner / critic", "on / off"}, {"changes", "ask first" or "run without
// asking"}.
std::vector<std::pair<std::string, std::string>> settings_view(const RuntimeSettings& settings);

class QivBuilder {
 public:
  // The defaults; reads QIV_CTX_BUDGET now. Build reads the model
  // variables from the same environment, which must outlive the builder.
  QivBuilder();
  explicit QivBuilder(const model::Environment& env);

  QivBuilder& workspace(std::filesystem::path folder);
  QivBuilder& engine(std::shared_ptr<runtime::Engine> engine);
  QivBuilder& adapter(std::shared_ptr<runtime::ToolAdapter> adapter);
  QivBuilder& tool_source(std::shared_ptr<runtime::ToolSource> source);
  QivBuilder& provider(model::SharedClient client);
  QivBuilder& router(model::SharedClient fast, model::SharedClient strong);
  QivBuilder& lane_table(std::shared_ptr<model::LaneTable> table);
  QivBuilder& secret_backend(std::shared_ptr<SecretBackend> backend);
  QivBuilder& files(bool on);
  QivBuilder& exec(bool on);
  // The exec switch on, with this tool rather than one the builder makes.
  QivBuilder& code_tools(exec::CodeRunTool tool);
  QivBuilder& processes(bool on);
  QivBuilder& browser(bool on);
  QivBuilder& computer(bool on);
  // The computer switch on, over this state (made by the hosting application).
  QivBuilder& computer_state(std::shared_ptr<computer::ComputerState> state);
  QivBuilder& workers(bool on);
  QivBuilder& connections(bool on);
  // The connections switch on, with this store rather than one the builder
  // opens.
  QivBuilder& connection_store(std::shared_ptr<connect::ConnectionStore> store);
  QivBuilder& web(bool on);
  // The web tools to offer (the web switch on), in place of the built-in ones.
  QivBuilder& web_tools(tools::web::WebTools tools);
  QivBuilder& max_steps(std::uint64_t steps);
  QivBuilder& planner(bool on);
  QivBuilder& critic(bool on);
  QivBuilder& changes_without_asking(bool on);

  std::optional<std::uint32_t> context_budget() const { return context_budget_; }
  const std::filesystem::path& workspace_folder() const { return workspace_; }

  [[nodiscard]] std::expected<QivRuntime, QivError> build() &&;

 private:
  bool exec_ = false;
  std::optional<exec::CodeRunTool> code_tools_;
  bool browser_ = false;
  bool computer_ = false;
  std::shared_ptr<computer::ComputerState> computer_state_;
  bool processes_ = false;
  bool workers_ = false;
  bool connections_ = false;
  std::shared_ptr<connect::ConnectionStore> connection_store_;
  bool web_ = false;
  std::optional<tools::web::WebTools> web_tools_;
  bool files_ = false;
  std::filesystem::path workspace_ = "./qiv-workspace";
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters_;
  std::vector<std::string> skill_patterns_{"*"};
  std::vector<std::string> instruction_files_{"AGENTS.md"};
  std::vector<std::shared_ptr<runtime::ToolSource>> sources_;
  std::shared_ptr<runtime::Engine> engine_;
  std::optional<std::uint32_t> context_budget_;
  std::optional<runtime::ModelPair> router_;
  model::SharedClient provider_;
  std::uint64_t max_steps_ = 40;
  std::shared_ptr<model::LaneTable> lanes_;
  std::shared_ptr<SecretBackend> secrets_;
  bool planner_ = false;
  bool critic_ = true;
  bool changes_without_asking_ = false;
  const model::Environment* env_;
};

}  // namespace qiv::sdk
