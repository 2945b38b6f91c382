/*
 * Opens, builds and moves the engine behind one chat session. Interaction::open settles the
 * runtime, then the project, then the session, and only then fills an engine from the
 * configuration; for_session fills one from the handles in an InteractionBase instead. Both finish
 * with bind_project, which needs the runtime, project and approvals in place, and then ask the
 * registry, if there is one, for the project's orchestrator. Later session changes all go through
 * enter, which does the steps that can fail before it touches the engine's state.
 */
#include "qiv/interact/interaction/engine.hpp"

#include "qiv/interact/interaction/installs.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "qiv/core/text.hpp"
#include "qiv/connect/connections/acquire.hpp"
#include "qiv/interact/interaction/capabilities.hpp"
#include "qiv/interact/interaction/computer.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/interact/interaction/installs.hpp"
#include "qiv/interact/interaction/project_folder.hpp"
#include "qiv/interact/interaction/schedule_wording.hpp"
#include "qiv/interact/interaction/shared_pieces.hpp"
#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/model/account_clients.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/commit_group.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::interact {

namespace {

constexpr std::string_view kSessionProjectGone = "the session's project is gone";

// Turns a runtime error into the interaction's own error type, so that runtime calls can stand
// inside QIV_TRY in functions that return InteractError.
template <typename T>
std::expected<T, InteractError> from_runtime(std::expected<T, RuntimeError> r) {
  if (!r) return std::unexpected(interact_runtime_error(r.error()));
  return std::move(*r);
}

// Reads a piece only when all of it, after trimming, is one finite number. "3x" fails because the
// parse stops early, "1e999" because it is out of range, and "inf" because from_chars accepts it
// but isfinite does not.
std::optional<double> read_number(std::string_view piece) {
  const auto text = trim_unicode_whitespace(piece);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Both the given runtime and the settings are moved out of the configuration, so this can be
// called only once for each configuration.
std::expected<sdk::AgentRuntime, InteractError> runtime_of(InteractionConfig& config) {
  if (config.runtime) return std::move(*config.runtime);
  sdk::QivBuilder builder = config.runtime_settings ? std::move(*config.runtime_settings) : sdk::QivBuilder();
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(InteractError(InteractErrorKind::Runtime, built.error().text()));
  return sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
}

// The present model's label lets a choice that names no provider stay with the current one.
// Without a model the label is empty and the parser uses its other defaults.
model::SpecParts choice_parts(std::string_view choice, const sdk::AgentRuntime& runtime) {
  const std::string current = runtime.model() ? runtime.model()->label() : std::string();
  return parse_model_choice(choice, current);
}

// A missing or signed-out account never refuses a choice; any other failure
// refuses only a change: the chat that opens on such a choice says at each
// turn what it lacks.
std::expected<model::SharedClient, InteractError> client_of(const model::SpecParts& parts, model::StandIn when) {
  auto built = model::model_client_or_stand_in(parts.provider, parts.model, when);
  if (!built) return std::unexpected(InteractError(InteractErrorKind::Model, built.error().message));
  return std::move(*built);
}

std::expected<model::SharedClient, InteractError> model_of(std::string_view choice, const sdk::AgentRuntime& runtime) {
  return client_of(choice_parts(choice, runtime), model::StandIn::always);
}

std::expected<Project, InteractError> project_of(InteractionConfig& config, const OpenOptions& options,
                                                 const sdk::AgentRuntime& runtime) {
  if (options.project) return from_runtime(runtime.open_project(*options.project));
  if (config.project_chooser) return config.project_chooser->open(runtime);
  return from_runtime(runtime.open_project(to_lower_full(config.name)));
}

struct SessionChoice {
  SessionRecord session;
  bool resumed = false;
};

// A named session wins over `resume`, and one that is not found is refused, never replaced by a
// new one. `resume` is softer: a project without sessions falls through to a new one. The named
// session is looked up without regard to `project`, so the caller must check which project it
// belongs to.
std::expected<SessionChoice, InteractError> session_of(const OpenOptions& options, const sdk::AgentRuntime& runtime,
                                                       const Project& project) {
  if (options.session) {
    auto found = QIV_TRY(from_runtime(runtime.find_session(*options.session)));
    if (!found) return std::unexpected(interact_refusal("no session matches `" + *options.session + "`"));
    return SessionChoice{std::move(*found), true};
  }
  if (options.resume) {
    auto latest = QIV_TRY(from_runtime(runtime.latest_session(project.id)));
    if (latest) return SessionChoice{std::move(*latest), true};
  }
  return SessionChoice{QIV_TRY(from_runtime(runtime.new_session(project.id))), false};
}

// The host's own commands keep their place ahead of the built-in ones. The orchestration commands
// are dropped when nothing could serve them.
std::vector<SharedCommand> commands_of(std::vector<SharedCommand> first, BuiltinCommands builtins, bool orchestrated) {
  auto add = [&](std::vector<SharedCommand> more) {
    for (auto& c : more) first.push_back(std::move(c));
  };
  add(std::move(builtins.session));
  if (orchestrated) add(std::move(builtins.orchestration));
  return first;
}

}  // namespace

std::expected<runtime::ContextReport, std::string> Interaction::context_preview(std::string_view message) const {
  // Calling an empty std::function would throw, so a chat without a previewer gets the fixed error
  // text.
  if (!context_previewer_) return std::unexpected(std::string(kContextNotMeasured));
  return context_previewer_(message);
}

// Pieces that are no number are skipped before positions are given out: "3,x,15,0.3" leaves 3, 15
// and 0.3, so input is 3, output 15 and cached 0.3. "3,x" leaves one number and gives no price.
std::optional<Price> price_from_env(const model::Environment& env) {
  auto text = env.text("QIV_PRICE");
  if (!text) return std::nullopt;
  std::vector<double> numbers;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    if (auto n = read_number(rest.substr(0, comma))) numbers.push_back(*n);
    // The last piece has no comma after it, and the loop must end here: npos + 1 wraps to 0, so
    // remove_prefix would take nothing away and the same piece would be read for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (numbers.size() < 2) return std::nullopt;
  Price price;
  price.input = numbers[0];
  price.output = numbers[1];
  if (numbers.size() >= 3) price.cached = numbers[2];
  return price;
}

model::SpecParts parse_model_choice(std::string_view text, std::string_view current_label,
                                    const model::Environment& env) {
  return model::split_model_spec(text, current_label, model::provider_factory().named_endpoints().get(), env);
}

void TimeZoneSlot::set(const std::optional<std::string>& zone) {
  // The zone is checked in a local before the slot is locked, so the lock is held for the
  // assignment alone. Each way of failing leaves `kept` empty, which clears a zone set earlier.
  std::optional<std::string> kept;
  if (zone && tz::find_zone(*zone)) {
    // The zone must time a daily 09:00 schedule, as every schedule the
    // person asks for will be timed in it.
    orchestrate::When daily;
    daily.at = "09:00";
    daily.tz = *zone;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (orchestrate::schedule_next_run_ms(daily, static_cast<std::uint64_t>(now))) kept = zone;
  }
  *zone_.lock() = std::move(kept);
}

// Answers a copy made while the lock is held, so the caller never holds a reference into the slot.
std::optional<std::string> TimeZoneSlot::get() const { return *zone_.lock(); }

// Each layer wraps the one before it, so the order of these blocks decides who sees a question
// first: the sign-in, then the Computer, then the install question, then the route. A layer whose
// handle is null is left out.
std::shared_ptr<runtime::ApprovalAsker> compose_approver(std::shared_ptr<runtime::ApprovalAsker> route,
                                                         std::shared_ptr<proc::ProcessRegistry> processes,
                                                         std::shared_ptr<connect::ConnectionStore> connections,
                                                         std::shared_ptr<LinkOpener> opener,
                                                         std::shared_ptr<computer::ComputerState> computer) {
  // Without a route there is nobody to ask, so no layer is built and null is handed back.
  if (!route) return route;
  if (processes) route = std::make_shared<InstallApprover>(std::move(route), std::move(processes));
  if (computer) {
    std::shared_ptr<const runtime::CapabilitySource> accounts;
    // The store is copied here, not moved, because the sign-in layer below still needs it.
    if (connections) accounts = std::make_shared<connect::ConnectionCapabilities>(connections);
    route = std::make_shared<ComputerApprover>(std::move(route), std::make_shared<ComputerOnFlag>(std::move(computer)),
                                               std::move(accounts));
  }
  if (connections) {
    route = std::make_shared<CapabilitySignInApprover>(std::move(route), std::move(connections), std::move(opener));
  }
  return route;
}

void Interaction::bind_project() {
  // Cleared before the load, so a failed load leaves no artifacts of the project the engine came
  // from.
  artifacts_.clear();
  if (auto listed = store::store_artifact_list(*runtime_.store(), project_.id)) {
    // The pair inside the map builds its key before its value, so the id is copied before the
    // artifact is moved from.
    for (auto& artifact : *listed) artifacts_.emplace(artifact.id, std::move(artifact));
  }
  // The approvals were made without a project; this ties them to the store and the current project
  // id, and so must run again after every move.
  approvals_->set_route(runtime_.store(), project_.id);
}

std::expected<Interaction::Opened, InteractError> Interaction::open(InteractionConfig config, OpenOptions options,
                                                                    std::shared_ptr<runtime::ApprovalAsker> route) {
  auto runtime = QIV_TRY(runtime_of(config));
  // Set before the project and session are settled, as both are opened through this runtime.
  if (options.model) runtime.set_model(QIV_TRY(model_of(*options.model, runtime)));

  // A new store's first project and first session, and the opener's own
  // first writes, are written one after the other: one commit, one sync of
  // the log for all of them.
  store::CommitGroup first_records(*runtime.store());
  auto project = QIV_TRY(project_of(config, options, runtime));
  auto [session, resumed] = QIV_TRY(session_of(options, runtime, project));
  if (options.in_first_commit) options.in_first_commit(*runtime.store());
  if (auto committed = first_records.commit(); !committed) {
    return std::unexpected(interact_store_error(committed.error()));
  }
  // Happens when a session named by id belongs to another project than the one just opened. The
  // session's owner wins; if it can no longer be read as a project, the opened one stays.
  if (session.project != project.id) {
    auto owner = QIV_TRY(from_runtime(runtime.read_project(session.project)));
    if (owner) project = std::move(*owner);
  }

  std::unique_ptr<Interaction> engine(new Interaction());
  // The approver comes first because the registry and the approvals below are both built on it.
  // The link opener is only copied here, as it is moved into the engine further down.
  engine->approver_ = compose_approver(std::move(route), runtime.runtime().processes, runtime.runtime().connections,
                                       config.link_opener, runtime.runtime().computer);
  // Reads config.orchestrator as a yes or no, so it must stay ahead of the line that moves that
  // handle into the engine.
  engine->commands_ = commands_of(std::move(config.commands), std::move(config.builtins),
                                 config.orchestrator || config.orchestrator_opener);
  if (config.orchestrator_opener) {
    engine->registry_ = std::make_shared<OrchestratorRegistry>(config.orchestrator_opener, engine->approver_);
  }
  engine->label_providers_ = std::move(config.label_providers);
  // Added after the configured providers, and while the local `runtime` still holds the store: it
  // is moved into the engine a few lines below, and nothing may read it after that.
  engine->label_providers_.push_back(std::make_shared<StoredScheduleLabels>(runtime.store()));
  // A configured price wins; QIV_PRICE is read only when there is none.
  engine->price_ = config.price ? config.price : price_from_env();
  engine->name_ = std::move(config.name);
  engine->tagline_ = std::move(config.tagline);
  engine->greeting_ = std::move(config.greeting);
  engine->runtime_ = std::move(runtime);
  engine->project_ = std::move(project);
  engine->session_ = std::move(session);
  engine->status_sections_ = std::move(config.status_sections);
  engine->approvals_ = std::make_shared<runtime::Approvals>(engine->approver_);
  engine->links_ = std::make_shared<Links>(std::move(config.link_watcher), std::move(config.runtime_client));
  engine->time_zone_ = std::make_shared<TimeZoneSlot>();
  engine->project_hook_ = std::move(config.project_hook);
  engine->orchestrator_ = std::move(config.orchestrator);
  engine->link_opener_ = config.link_opener ? std::move(config.link_opener) : std::make_shared<SystemLinkOpener>();
  engine->bind_project();

  std::vector<UnreadableRecord> unreadable;
  if (engine->registry_) {
    // With a registry its orchestrator for this project replaces any given in the configuration.
    // Stored work is opened only after that, and records it could not read are handed to the
    // caller, not treated as a failure.
    engine->orchestrator_ = QIV_TRY(engine->registry_->orchestrator_for(engine->runtime_, engine->project_));
    unreadable = QIV_TRY(open_stored_work(*engine->registry_, engine->runtime_));
  }
  return Opened{std::move(engine), resumed, std::move(unreadable)};
}

std::expected<std::unique_ptr<Interaction>, InteractError> Interaction::for_session(
    const InteractionBase& base, sdk::AgentRuntime runtime, SessionRecord session,
    std::shared_ptr<runtime::ApprovalAsker> route, std::string_view stand_in) {
  auto project = QIV_TRY(from_runtime(runtime.read_project(session.project)));
  if (!project && !stand_in.empty()) project = QIV_TRY(from_runtime(runtime.read_project(stand_in)));
  if (!project) return std::unexpected(interact_refusal(std::string(kSessionProjectGone)));

  std::unique_ptr<Interaction> engine(new Interaction());
  engine->approver_ = compose_approver(std::move(route), runtime.runtime().processes, runtime.runtime().connections,
                                       base.link_opener, runtime.runtime().computer);
  engine->price_ = base.price;
  engine->name_ = base.name;
  engine->tagline_ = base.tagline;
  engine->greeting_ = base.greeting;
  engine->runtime_ = std::move(runtime);
  engine->project_ = std::move(*project);
  engine->session_ = std::move(session);
  engine->commands_ = base.commands;
  engine->label_providers_ = base.label_providers;
  engine->status_sections_ = base.status_sections;
  engine->carried_ = base.carried;
  engine->approvals_ = std::make_shared<runtime::Approvals>(engine->approver_);
  // The links and the time zone are shared pointers, so this engine sees the same objects as its
  // siblings: a zone set through one is read by all that came from this base.
  engine->links_ = base.links;
  engine->time_zone_ = base.time_zone;
  engine->project_hook_ = base.project_hook;
  engine->orchestrator_ = base.orchestrator;
  engine->registry_ = base.registry;
  engine->link_opener_ = base.link_opener ? base.link_opener : std::make_shared<SystemLinkOpener>();
  engine->setup_flag_ = base.setup_flag;
  engine->bind_project();

  if (engine->registry_) {
    // Replaces the base's orchestrator, since the registry answers for the project of this session
    // and the base may come from an engine in another one.
    engine->orchestrator_ = QIV_TRY(engine->registry_->orchestrator_for(engine->runtime_, engine->project_));
  }
  return engine;
}

std::expected<std::string, InteractError> Interaction::change_model(std::string_view spec) {
  // A text before ":" that is no provider is part of the model (an Ollama
  // tag); a provider no back end serves is refused when its client is made.
  const auto parts = choice_parts(spec, runtime_);
  auto client = QIV_TRY(client_of(parts, model::StandIn::accounts));
  // Read now because the client is moved into the runtime before the label is returned.
  std::string label = client->label();
  // The choice is recorded before the client is installed: a session that
  // cannot be stored keeps talking to its present model.
  SessionRecord record = session_;
  record.model = parts.provider + ":" + parts.model;
  auto value = record.write_json();
  if (!value) return std::unexpected(InteractError(InteractErrorKind::Runtime, value.error().message));
  if (auto put = store::store_session_put(*runtime_.store(), record.id, record.project, *value); !put) {
    return std::unexpected(InteractError(InteractErrorKind::Store, put.error().message));
  }
  session_ = std::move(record);
  runtime_.set_model(std::move(client));
  return label;
}

// Only the record is exchanged: the artifacts, approvals and orchestrator are not bound again. The
// new record must therefore carry the same project id; a move to another project goes through
// enter.
void Interaction::replace_project(Project project) {
  project_ = std::move(project);
  if (project_hook_) project_hook_->project_changed(project_);
}

void Interaction::keep_turn(TurnRecord turn) {
  // Counted before the turn is moved away. Turns dropped from the front below are not subtracted,
  // so the usage covers more turns than the list may hold.
  add_turn_usage(turn_usage_, turn);
  turns_.push_back(std::move(turn));
  while (turns_.size() > kKeptTurns) turns_.pop_front();
}

std::expected<void, InteractError> Interaction::enter(SessionRecord session, std::optional<Project> project) {
  // Passing the current project, or none, is no move: only the session and its turn state change.
  const bool moved = project && project->id != project_.id;
  if (moved) {
    // The approvals and orchestrator follow the project before anything
    // else changes, so a project that cannot be served leaves all as it was.
    std::shared_ptr<orchestrate::Orchestrator> orchestrator = orchestrator_;
    // An early return here leaves every member untouched, because the result is still in a local.
    // Nothing after this line reports a failure.
    if (registry_) orchestrator = QIV_TRY(registry_->orchestrator_for(runtime_, *project));
    orchestrator_ = std::move(orchestrator);
    project_ = std::move(*project);
    bind_project();
    if (project_hook_) project_hook_->project_changed(project_);
  }
  session_ = std::move(session);
  // What the person allowed for the session holds for that session alone: a
  // new one, another one taken up or a move to another project asks again.
  approvals_->clear_session();
  turns_.clear();
  turn_usage_ = {};
  waiting_numbers_.clear();
  last_request_.reset();
  cached_text_.reset();
  return {};
}

std::expected<void, InteractError> Interaction::new_session() {
  // The present model choice is passed on, so the new session's record starts with it. The engine
  // changes only once the record has been made.
  auto made = QIV_TRY(from_runtime(runtime_.new_session(project_.id, session_.model)));
  return enter(std::move(made), std::nullopt);
}

std::expected<bool, InteractError> Interaction::resume_session(std::string_view prefix) {
  auto found = QIV_TRY(from_runtime(runtime_.find_session(prefix)));
  if (!found) return false;
  std::optional<Project> owner;
  // The owner is read only for a session of another project. If it is gone, `owner` stays empty
  // and enter keeps the current project.
  if (found->project != project_.id) owner = QIV_TRY(from_runtime(runtime_.read_project(found->project)));
  QIV_TRY(enter(std::move(*found), std::move(owner)));
  return true;
}

std::expected<Project, InteractError> Interaction::open_project_by_name(std::string_view name) {
  auto found = store::store_project_find(*runtime_.store(), name);
  if (!found) return std::unexpected(interact_store_error(found.error()));
  // Only a project of exactly that name is taken; anything else is made.
  std::optional<Project> project;
  // The store's search may answer with a project whose name is not the same, so the name is
  // compared again before it is taken.
  if (*found && (*found)->name == name) project = std::move(**found);
  if (!project) project = QIV_TRY(from_runtime(runtime_.create_project(std::string(name), "")));
  if (project->id == project_.id) return project_;
  auto listed = store::store_session_list(*runtime_.store(), project->id);
  if (!listed) return std::unexpected(interact_store_error(listed.error()));
  std::optional<SessionRecord> latest;
  // Takes the first session that is not a background one, so the choice rests on the order of the
  // store's list. A record that cannot be parsed before that point ends the call with an error;
  // those after it are not looked at.
  for (const auto& value : *listed) {
    auto record = SessionRecord::from_json(value);
    if (!record) return std::unexpected(InteractError(InteractErrorKind::Runtime, record.error().message));
    if (!record->background) {
      latest = std::move(*record);
      break;
    }
  }
  if (!latest) latest = QIV_TRY(from_runtime(runtime_.new_session(project->id, session_.model)));
  QIV_TRY(enter(std::move(*latest), std::move(*project)));
  return project_;
}

std::expected<std::filesystem::path, InteractError> Interaction::set_project_folder(const std::string& path) {
  auto moved = set_project_workspace(*runtime_.store(), project_.id, path);
  if (!moved) return std::unexpected(InteractError(InteractErrorKind::Runtime, std::move(moved).error()));
  replace_project(std::move(*moved));
  // The folder is read back through the runtime, so the answer is the one the runtime resolves and
  // not just the text that was passed in.
  return from_runtime(runtime::project_workspace(*runtime_.store(), project_.id));
}

std::vector<model::Backend> Interaction::provider_rows(std::stop_token stop) const {
  if (provider_rows_) return provider_rows_(std::move(stop));
  return model::api_key_provider_rows({}, std::move(stop));
}

InteractionBase Interaction::base() const {
  // The values are matched to the fields of InteractionBase by position, so a field added or moved
  // there must be added or moved here too. With a registry the orchestrator is left null, because
  // it belongs to this engine's project and for_session asks the registry for its own.
  return InteractionBase{price_,
                         name_,
                         tagline_,
                         greeting_,
                         runtime_,
                         commands_,
                         label_providers_,
                         status_sections_,
                         carried_,
                         links_,
                         time_zone_,
                         project_hook_,
                         registry_ ? nullptr : orchestrator_,
                         registry_,
                         link_opener_,
                         setup_flag_};
}

}  // namespace qiv::interact
