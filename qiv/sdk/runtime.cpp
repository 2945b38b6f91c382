/*
 * Turns a builder's collected settings into one assembled agent runtime and answers a few
 * questions about the result. The setters only store values; build() opens the store or takes the
 * given engine, picks the model clients, registers tools with the engine, then moves the pieces
 * into the runtime it returns. Tools reach a turn by two paths: adapters and sources registered
 * with the engine, and per-turn providers that are asked with the turn's owner. Folders for
 * processes, code runs, the browser and workers hang off the engine's store root, so the engine
 * has to exist before those parts are made. Much of build() depends on its order, because several
 * objects are copied or read just before they are moved on.
 */
#include "qiv/sdk/runtime.hpp"

#include <limits>
#include <utility>

#include "qiv/acp/programs.hpp"
#include "qiv/computer/capability.hpp"
#include "qiv/connect/connections/acquire.hpp"
#include "qiv/connect/connections/connection_tools.hpp"
#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/connect/services/google_tools.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/tool.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/proc/install.hpp"
#include "qiv/tools/mcp/plugin.hpp"
#include "qiv/proc/tool.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/image/image.hpp"
#include "qiv/store/store.hpp"

namespace qiv::sdk {

// The switch lists every kind and has no default, so a compiler that warns about unhandled
// enumerators points here when a kind is added.
std::string QivError::text() const {
  switch (kind) {
    case QivErrorKind::NoModel:
      return "no model configured: set .provider(), .router(), or the QIV_PROVIDER env var";
    case QivErrorKind::AnswerNotSaved:
      return "the answer could not be saved: " + detail;
    case QivErrorKind::Model:
    case QivErrorKind::Engine:
    case QivErrorKind::Other:
      break;
  }
  return detail;
}

// The upper bound handed to the parser is the largest 32-bit value, which is what lets the cast
// below keep the number whole.
std::optional<std::uint32_t> context_budget_from_env(const model::Environment& env) {
  auto value = model::env_unsigned(env, "QIV_CTX_BUDGET", std::numeric_limits<std::uint32_t>::max(), true);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

runtime::Engine& QivRuntime::engine_mut() {
  // The count must be exactly 1. A caller that passed an engine to the builder and kept its own
  // pointer makes it 2, and a runtime holding no engine has 0; both end here, before the
  // dereference.
  if (engine_.use_count() != 1) qiv::fatal("engine_mut after the engine was shared");
  return *engine_;
}

// The values are matched to the fields of RuntimeSettings by position. The last three are all
// bool, so reordering the fields there would still compile and silently swap them.
RuntimeSettings QivRuntime::settings() const {
  return {engine_->store()->root(), context_budget, max_steps, planner, critic, changes_without_asking};
}

// The root is checked before any JSON is built, so a failure yields no partial object. Binding
// native() to a std::string needs a platform with narrow paths, such as POSIX.
std::expected<Json, std::string> RuntimeSettings::write_json_value() const {
  const std::string& root = store_root.native();
  if (!utf8::is_valid(root)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  Json value = Json::object();
  value["store_root"] = root;
  // Both arms are spelled as Json because the conditional needs one common type. A budget of 0 is
  // still a set budget and is written as 0, not null.
  value["context_budget"] = context_budget ? Json(*context_budget) : Json(nullptr);
  value["max_steps"] = max_steps;
  value["planner"] = planner;
  value["critic"] = critic;
  value["allow_mutate"] = changes_without_asking;
  return value;
}

// Only an unset budget gives the "by model" text: a budget of 12000 reads "12000 tokens per
// request (QIV_CTX_BUDGET)".
std::vector<std::pair<std::string, std::string>> settings_view(const RuntimeSettings& settings) {
  auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
  std::string budget = settings.context_budget
                           ? std::to_string(*settings.context_budget) + " tokens per request (QIV_CTX_BUDGET)"
                           : "by model: a quarter of its window, 6000 to 48000 tokens per request";
  return {{"context budget", std::move(budget)},
          {"max steps", std::to_string(settings.max_steps)},
          {"planner / critic", on_off(settings.planner) + " / " + on_off(settings.critic)},
          {"changes", settings.changes_without_asking ? "run without asking" : "ask first"}};
}

QivBuilder::QivBuilder() : QivBuilder(model::process_environment()) {}

// Only the address of env is kept, so a temporary must not be passed. The budget is read through
// the parameter because context_budget_ is declared, and so initialized, before env_.
QivBuilder::QivBuilder(const model::Environment& env) : context_budget_(context_budget_from_env(env)), env_(&env) {}

QivBuilder& QivBuilder::workspace(std::filesystem::path folder) {
  workspace_ = std::move(folder);
  return *this;
}
// A null engine counts as none given, and build() then opens the store at the workspace folder.
QivBuilder& QivBuilder::engine(std::shared_ptr<runtime::Engine> engine) {
  engine_ = std::move(engine);
  return *this;
}
QivBuilder& QivBuilder::adapter(std::shared_ptr<runtime::ToolAdapter> adapter) {
  adapters_.push_back(std::move(adapter));
  return *this;
}
QivBuilder& QivBuilder::tool_source(std::shared_ptr<runtime::ToolSource> source) {
  sources_.push_back(std::move(source));
  return *this;
}
QivBuilder& QivBuilder::provider(model::SharedClient client) {
  provider_ = std::move(client);
  return *this;
}
// Once set, this pair wins over provider() whichever was called last, since build() tests the
// router first.
QivBuilder& QivBuilder::router(model::SharedClient fast, model::SharedClient strong) {
  router_ = runtime::ModelPair{std::move(fast), std::move(strong)};
  return *this;
}
QivBuilder& QivBuilder::lane_table(std::shared_ptr<model::LaneTable> table) {
  lanes_ = std::move(table);
  return *this;
}
// Used only when build() opens the connection store itself; a store given through
// connection_store() leaves this backend unread.
QivBuilder& QivBuilder::secret_backend(std::shared_ptr<SecretBackend> backend) {
  secrets_ = std::move(backend);
  return *this;
}

// Pastes an underscore onto the setter's name to reach its field: QIV_SWITCH(files) defines
// files(bool) and assigns files_. A new switch therefore needs a field named that way.
#define QIV_SWITCH(name)                  \
  QivBuilder& QivBuilder::name(bool on) { \
    name##_ = on;                         \
    return *this;                         \
  }
QIV_SWITCH(files)
QIV_SWITCH(exec)
QIV_SWITCH(processes)
QIV_SWITCH(browser)
QIV_SWITCH(computer)
QIV_SWITCH(workers)
QIV_SWITCH(connections)
QIV_SWITCH(web)
QIV_SWITCH(planner)
QIV_SWITCH(critic)
QIV_SWITCH(changes_without_asking)
#undef QIV_SWITCH

QivBuilder& QivBuilder::computer_state(std::shared_ptr<computer::ComputerState> state) {
  // build() wants both the switch and a state, so a later computer(false) turns the tools off
  // again though the state stays held.
  computer_ = true;
  computer_state_ = std::move(state);
  return *this;
}

std::shared_ptr<runtime::ToolAdapter> ComputerToolsProvider::turn_adapter(std::string_view owner) {
  return provider_->source_for(owner);
}

std::shared_ptr<runtime::CapabilitySource> ComputerToolsProvider::turn_context(std::string_view owner) {
  return provider_->capability_for(owner);
}

QivBuilder& QivBuilder::connection_store(std::shared_ptr<connect::ConnectionStore> store) {
  connections_ = true;
  connection_store_ = std::move(store);
  return *this;
}

QivBuilder& QivBuilder::code_tools(exec::CodeRunTool tool) {
  // With a tool in hand build() skips making its own, and with it the Python environment under the
  // store root.
  exec_ = true;
  code_tools_ = std::move(tool);
  return *this;
}

QivBuilder& QivBuilder::web_tools(tools::web::WebTools tools) {
  web_tools_ = std::move(tools);
  web_ = true;
  return *this;
}

// The model's search engine goes into a fresh WebTools for the caller. The shared tools_ is const
// and stays as built, so one turn's model does not leak into another turn's tools.
std::shared_ptr<runtime::ToolAdapter> WebToolsProvider::adapter_for_model(const model::SharedClient& model) const {
  if (!model) return adapter();
  return std::make_shared<tools::web::WebTools>(
      tools_->with_engine_first(std::make_shared<const tools::web::ModelSearchEngine>(model)));
}

std::shared_ptr<const runtime::harness::TurnHandler> BrowserToolsProvider::presenter() const {
  return runtime::harness::turn_handler_of(&browser::browser_result_render, &runtime::RenderedResult::read);
}

// The number is stored unchecked and build() copies it as it is, 0 included.
QivBuilder& QivBuilder::max_steps(std::uint64_t steps) {
  max_steps_ = steps;
  return *this;
}

namespace {

// The adapters a build registered, handed out again for listings.
class RegisteredAdapters final : public runtime::ToolSource {
 public:
  explicit RegisteredAdapters(runtime::AdapterList list) : list_(std::move(list)) {}
  // Returns a copy of the list fixed at build time. An adapter registered later through
  // engine_mut() does not appear in it.
  runtime::AdapterList adapters() const override { return list_; }

 private:
  runtime::AdapterList list_;
};

}  // namespace

// Callable only on an rvalue, because it moves the fields out. A build that fails has consumed
// them too, so a retry needs a new builder.
std::expected<QivRuntime, QivError> QivBuilder::build() && {
  std::shared_ptr<runtime::Engine> engine = std::move(engine_);
  std::shared_ptr<runtime::PluginRegistry> plugins;
  // Only adapters the engine took are listed as the runtime's own.
  runtime::AdapterList registered;
  // The engine is captured by reference because it may still be null here and is assigned further
  // down. A refused adapter is logged and skipped without failing the build. No call may follow
  // the point where the list is moved into RegisteredAdapters, or the adapter would be missing
  // from the listings.
  auto register_own = [&engine, &registered](std::shared_ptr<runtime::ToolAdapter> adapter) {
    if (auto added = engine->try_register_adapter(adapter); !added) {
      log::error("qiv_sdk", "tool adapter could not be registered", {{"error", added.error().message()}});
      return;
    }
    registered.push_back(std::move(adapter));
  };
  if (!engine) {
    // The person's plugins start before the store opens; a store that does
    // not open drops the registry, which ends their servers.
    plugins = runtime::PluginRegistry::load(workspace_, tools::mcp_plugin_connector());
    auto store = store::store_open(workspace_, {.new_database = store::new_store_image()});
    // Released before the result is tested, so the image is let go whether or not the store
    // opened.
    store::release_new_store_image();
    if (!store) return std::unexpected(QivError::engine(RuntimeError::from_store(store.error()).message()));
    // Calls and turns a stop or a crash left running are settled before
    // anything can start new work on this store (a store this opening made
    // holds none). One running call or one conversation whose row no longer
    // reads fails the whole pass; the store still opens then, as it does
    // over other damaged records, rather than keep the person out of all of
    // it: what the pass had not reached stays as it was.
    if (!(*store)->untouched_since_made()) {
      if (auto settled = runtime::session::interrupted_work_recovery(**store); !settled) {
        log::warn("qiv_sdk", "the work a stop left running was not settled: " + settled.error().message());
      }
    }
    engine = std::make_shared<runtime::Engine>(*store, runtime::EngineServices::of_store(*store));
    engine->set_plugins(plugins);
    for (auto& a : adapters_) register_own(std::move(a));
  }

  runtime::ModelPair pair;
  if (router_) {
    pair = std::move(*router_);
  } else if (provider_) {
    pair = {provider_, provider_};
  } else {
    model::ProviderFactory factory(*env_);
    auto from_env = runtime::model_pair_from_env(factory, *env_);
    // By now the store may be open and its interrupted work settled; returning here drops the new
    // engine but does not undo that work.
    if (!from_env) return std::unexpected(QivError::model(from_env.error().message));
    pair = std::move(*from_env);
  }

  // Added whatever the files switch says, and to a given engine as well.
  engine->add_view_resolver(std::make_shared<files::FileKindResolver>());
  if (files_) register_own(std::make_shared<files::FilesTool>());

  std::shared_ptr<proc::ProcessRegistry> processes;
  if (processes_) {
    // The folder comes from the engine's store rather than workspace_, which a given engine need
    // not share.
    processes = proc::ProcessRegistry::open({.folder = engine->store()->root() / "processes"});
    register_own(std::make_shared<proc::ProcessTools>(processes));
  }

  std::vector<std::filesystem::path> skill_folders;
  std::shared_ptr<const runtime::harness::TurnHandler> code_presenter;
  std::shared_ptr<exec::CodeRunAdmission> code_runs;
  if (exec_) {
    const auto exec_root = engine->store()->root() / "exec";
    std::optional<exec::CodeRunTool> tool = std::move(code_tools_);
    if (!tool) {
      tool = exec::run_code_tools_new(exec_root / "runs", {exec::PythonEnvironment::create(exec_root / "python")});
    }
    // Tested again because making the tool can also yield none; code runs are then left out and
    // the build goes on.
    if (tool) {
      const auto skills = exec_root / "skills";
      // A failed write costs only the skills folder; the tool itself is still registered below.
      if (auto written = tool->write_skills(skills); !written) {
        log::warn("qiv_sdk", "Run code's skills not written to " + skills.string() + ": " + written.error());
      } else {
        skill_folders.push_back(skills);
      }
      // Has to be copied out before the next line moves the tool into its adapter.
      code_runs = tool->admission;
      register_own(std::make_shared<exec::CodeRunAdapter>(std::move(*tool)));
      code_presenter = exec::code_run_renderer_new();
    }
  }

  std::shared_ptr<connect::ConnectionStore> connections = std::move(connection_store_);
  if (connections_ && !connections) {
    connect::SharedSecrets secrets = secrets_ ? secrets_ : std::make_shared<connect::KeychainSecrets>();
    connections = connect::ConnectionStore::open(
        engine->store()->root(), connect::Catalog::builtin(connect::GoogleAddresses::from_env(*env_)), std::move(secrets));
  }
  if (connections) {
    connect::connection_services_register();
    // Joins the end of the builder's own sources, so it is registered after them by the loop below
    // and under the same strict rule.
    sources_.push_back(std::make_shared<connect::ConnectionTools>(connections));
  }

  std::vector<std::shared_ptr<runtime::ToolSource>> tool_sources{
      std::make_shared<RegisteredAdapters>(std::move(registered))};
  for (auto& source : sources_) {
    // The listing takes its copy first, since the next line moves the pointer into the engine.
    // Unlike a refused adapter, a refused source ends the build.
    tool_sources.push_back(source);
    auto added = engine->try_register_source(std::move(source));
    if (!added) return std::unexpected(QivError::engine(added.error().message()));
  }

  std::shared_ptr<model::LaneTable> lanes = std::move(lanes_);
  if (!lanes) {
    auto options = model::LaneTableOptions::with_store(model::LaneTableOptions::from_env(*env_),
                                                       std::make_shared<model::StoreLaneStore>(engine->store()));
    lanes = model::LaneTable::create(std::move(options));
  }

  QivRuntime out;
  out.skill_patterns = std::move(skill_patterns_);
  out.instruction_files = std::move(instruction_files_);
  out.context_budget = context_budget_;
  // The router is made from a copy of the pair, which the next line moves away.
  out.router = runtime::ModelRouter::create(pair);
  out.models = std::move(pair);
  out.lanes = std::move(lanes);
  out.max_steps = max_steps_;
  out.planner = planner_;
  out.critic = critic_;
  out.changes_without_asking = changes_without_asking_;
  out.plugins = std::move(plugins);
  out.skill_folders = std::move(skill_folders);
  out.tool_sources = std::move(tool_sources);
  auto& handlers = out.harness.turn_handlers;
  if (files_) handlers.push_back(files::files_result_presenter());
  if (code_presenter) handlers.push_back(std::move(code_presenter));
  out.code_runs = std::move(code_runs);
  if (web_) {
    out.turn_tools.push_back(
        std::make_shared<WebToolsProvider>(web_tools_ ? std::move(*web_tools_) : tools::web::WebTools()));
  }
  // The connected accounts answer first: a need that names one of their
  // capabilities is never a program to install. Even one source is held in
  // the composite, which answers a need no source knows.
  std::vector<std::shared_ptr<runtime::CapabilitySource>> capability_sources;
  if (connections) capability_sources.push_back(std::make_shared<connect::ConnectionCapabilities>(connections, *env_));
  if (processes) capability_sources.push_back(std::make_shared<proc::ProgramInstaller>(processes));
  if (!capability_sources.empty()) {
    out.harness.context_provider = std::make_shared<runtime::CapabilitySources>(std::move(capability_sources));
  }
  if (computer_ && computer_state_) {
    out.turn_tools.push_back(
        std::make_shared<ComputerToolsProvider>(std::make_shared<computer::ComputerProvider>(computer_state_)));
    out.computer = computer_state_;
  }
  if (connections) handlers.push_back(connect::connection_result_render());
  out.connections = std::move(connections);
  if (processes) {
    handlers.push_back(proc::process_result_presenter());
    // The weak pointer must be taken before processes is moved out below, or it would refer to
    // nothing. Locking it keeps the registry alive for the length of one call.
    out.ports_of_project = [weak = std::weak_ptr(processes)](const std::filesystem::path& project) {
      const auto held = weak.lock();
      return held ? held->ports_of_project(project) : std::vector<std::uint16_t>{};
    };
    out.processes = std::move(processes);
  }
  if (browser_) {
    // A local copy of the pointer lets the lambda avoid capturing this: the sessions outlive the
    // builder, and so the environment has to outlive them.
    const model::Environment* env = env_;
    auto sessions = browser::BrowserSessions::create(runtime::agent_browsers_new(
        engine->store()->root() / "browser", [env](std::string_view name) { return env->raw(name); }));
    // Relies on the process block above having run first; without the processes switch the
    // function is empty and the sessions get no project ports.
    if (out.ports_of_project) sessions->set_project_ports(out.ports_of_project);
    auto tool_set = std::make_shared<browser::BrowserToolSet>(sessions);
    // The engine and the turn provider share this one tool set, so both work on the same browser
    // sessions.
    engine->add_per_agent_tools(tool_set);
    out.turn_tools.push_back(std::make_shared<BrowserToolsProvider>(std::move(tool_set)));
    out.browser_sessions = std::move(sessions);
  }
  if (workers_) out.workers = acp::AgentProgramTable::build(engine->store()->root() / "workers", *env_);
  // Moved last, since the steps above still read the store root through it.
  out.engine_ = std::move(engine);
  return out;
}

}  // namespace qiv::sdk
