// The interaction engine: the state behind one chat session - the agent
// runtime with the chat's model, the project and session it is bound to,
// the chat's commands and label providers, the session's approvals - and
// the handles every session engine of the program shares (orchestrators,
// links to other computers, the time zone for schedules).
//
//   auto [route, pending] = ApprovalRoute::open();
//   auto opened = QIV_TRY(Interaction::open(std::move(config), options, route));
//   InteractionBase base = opened.engine->base();
//   auto next = QIV_TRY(Interaction::for_session(base, base.runtime, session, other_route));
//
// Interaction::open (the host calls it once):
//   1. the runtime given, else one built from the settings (or defaults);
//   2. a model option is split into provider and model and its client put
//      into the runtime; an account-qualified provider ("name~account")
//      whose client cannot be built is deferred (its first ask fails with
//      "<name> error: <why>"), any other failure ends the opening;
//   3. the project named by the options (made when missing), else the
//      chooser's, else the one named like the configuration in lower case;
//   4. the session named (by id or its beginning: "no session matches `x`"),
//      else the project's latest with `resume`, else a new one;
//   5. a session of another project switches to that project unless it is
//      gone;
//   6-14. approver layers over the route, commands (the configuration's,
//      the built-in session ones, the orchestration ones with an
//      orchestrator: the built-in ones as the opener hands them in),
//      the registry with an opener, label providers, price, approvals bound
//      to the project, the orchestrators of the project and of stored work.
// A failure keeps nothing of the half-built engine.
//
// One engine belongs to one chat and is used under that chat's lock; only
// its shared handles (registry, links, time zone) carry locks of their own.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/sdk/agent_runtime.hpp"

namespace qiv::interact {

// Token prices in dollars per million tokens.
struct Price {
  std::optional<double> cached;
  double input = 0;
  double output = 0;
  friend bool operator==(const Price&, const Price&) = default;
};

// QIV_PRICE: comma-separated numbers (pieces that are not numbers skipped):
// input, output, then cached; fewer than two numbers give none.
std::optional<Price> price_from_env(const model::Environment& env = model::process_environment());

// Splits a model choice into provider and model: a known provider before a
// ":" (or as the first of two or more words) names the provider; otherwise
// the provider of `current_label` when known, else QIV_PROVIDER, else
// "ollama", with the whole text as the model.
model::SpecParts parse_model_choice(std::string_view text, std::string_view current_label,
                                    const model::Environment& env = model::process_environment());

// Opens the project to use when the person named none.
class ProjectChooser {
 public:
  virtual ~ProjectChooser() = default;
  [[nodiscard]] virtual std::expected<Project, InteractError> open(const sdk::AgentRuntime& runtime) = 0;
};

// Told of every project the engine changes to.
class ProjectHook {
 public:
  virtual ~ProjectHook() = default;
  virtual void project_changed(const Project& project) = 0;
};

// An extra section of the status view: its rows for the runtime and project.
class StatusSection {
 public:
  virtual ~StatusSection() = default;
  virtual std::vector<std::pair<std::string, std::string>> rows(const sdk::AgentRuntime& runtime,
                                                                const Project& project) const = 0;
};

using StatusSections = std::vector<std::pair<std::string, std::shared_ptr<const StatusSection>>>;

// The person's time zone for schedules: one slot for the whole program.
class TimeZoneSlot {
 public:
  // Keeps the zone when a daily schedule at 09:00 can be timed in it;
  // otherwise (also for none) the slot is cleared.
  void set(const std::optional<std::string>& zone);
  std::optional<std::string> get() const;

 private:
  mutable Guarded<std::optional<std::string>> zone_{"time zone"};
};

// What the program gives the opening. Fields left empty take defaults.
struct InteractionConfig {
  std::optional<sdk::QivBuilder> runtime_settings;  // used when no runtime is given
  std::optional<Price> price;
  std::string name;
  std::vector<SharedCommand> commands;  // ahead of the built-in ones
  // The built-in commands (commands/builtin.hpp builtin_commands()); their
  // bodies sit above the interaction, so the opener hands them in.
  BuiltinCommands builtins;
  std::vector<SharedLabelProvider> label_providers;
  StatusSections status_sections;
  std::optional<std::string> tagline;
  std::optional<std::string> greeting;
  std::optional<sdk::AgentRuntime> runtime;
  std::shared_ptr<ProjectChooser> project_chooser;
  std::shared_ptr<ProjectHook> project_hook;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;  // for a program without an opener
  std::shared_ptr<OrchestratorOpener> orchestrator_opener;  // its presence makes a registry
  std::shared_ptr<LinkOpener> link_opener;                   // none: the system opener
  // How the links registry starts a link's watcher and makes its runtime
  // client; without them links keep status 0.
  LinkWatcherStart link_watcher;
  RuntimeClientFactory runtime_client;

  InteractionConfig& with_runtime(sdk::AgentRuntime given) {
    runtime = std::move(given);
    return *this;
  }
  InteractionConfig& add_label_provider(SharedLabelProvider provider) {
    label_providers.push_back(std::move(provider));
    return *this;
  }
};

// The person's choices at opening.
struct OpenOptions {
  std::optional<std::string> model;    // "provider:model" or a model alone
  std::optional<std::string> project;  // a name (made when missing) or the beginning of an id
  std::optional<std::string> session;  // an id or its beginning
  bool resume = false;                 // the project's most recently updated session
  // The opener's own store writes that belong with the opening (the host's
  // runtime identity), run inside its first commit so a new store's first
  // opening syncs once.
  std::function<void(store::Store&)> in_first_commit;
};

// The session-independent half of an engine, kept by the host; every later
// session engine is made from it.
struct InteractionBase {
  std::optional<Price> price;
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> greeting;
  sdk::AgentRuntime runtime;
  std::vector<SharedCommand> commands;
  std::vector<SharedLabelProvider> label_providers;
  StatusSections status_sections;
  std::vector<Json> carried;
  std::shared_ptr<Links> links;
  std::shared_ptr<TimeZoneSlot> time_zone;
  std::shared_ptr<ProjectHook> project_hook;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;  // only without a registry
  std::shared_ptr<OrchestratorRegistry> registry;
  std::shared_ptr<LinkOpener> link_opener;
  bool setup_flag = false;

  void set_time_zone(const std::optional<std::string>& zone) const { time_zone->set(zone); }
};

// The key bindings help lists: each a key and what it does.
using KeyBindings = std::vector<std::pair<std::string, std::string>>;

// What the session's next request for a message would hold and weigh,
// measured as its turn would be prepared but without asking a model; the
// error's text when it cannot be measured. Whoever runs the session's turns
// supplies it, since only it knows how they are prepared.
inline constexpr std::string_view kContextNotMeasured = "this chat's context cannot be measured here";
using ContextPreviewer = std::function<std::expected<runtime::ContextReport, std::string>(std::string_view message)>;

// The session's summary as the host shows it to the page: the data of
// /status.
using SummaryProvider = std::function<Json()>;

// The model providers as /model lists them, read when asked.
using ProviderRowsReader = std::function<std::vector<model::Backend>(std::stop_token stop)>;

// The key of one line of the waiting list last shown: (runtime name, item id).
using WaitingKey = std::pair<std::optional<std::string>, std::string>;

class WaitingList;

class Interaction {
 public:
  struct Opened {
    std::unique_ptr<Interaction> engine;
    bool resumed = false;  // the session existed (named, or taken up with resume)
    // The stored work records the opening left as they are, unread.
    std::vector<UnreadableRecord> unreadable;
  };

  [[nodiscard]] static std::expected<Opened, InteractError> open(InteractionConfig config, OpenOptions options,
                                                                 std::shared_ptr<runtime::ApprovalAsker> route);

  // A new engine for another session, sharing the base's handles. When the
  // session's project no longer exists the engine stands in the project
  // `stand_in` names; without one (or when it is gone too): "the session's
  // project is gone".
  [[nodiscard]] static std::expected<std::unique_ptr<Interaction>, InteractError> for_session(
      const InteractionBase& base, sdk::AgentRuntime runtime, SessionRecord session,
      std::shared_ptr<runtime::ApprovalAsker> route, std::string_view stand_in = {});

  Interaction(const Interaction&) = delete;
  Interaction& operator=(const Interaction&) = delete;

  InteractionBase base() const;

  const std::optional<Price>& price() const { return price_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& tagline() const { return tagline_; }
  const std::optional<std::string>& greeting() const { return greeting_; }
  sdk::AgentRuntime& runtime() { return runtime_; }
  const sdk::AgentRuntime& runtime() const { return runtime_; }
  const Project& project() const { return project_; }
  const SessionRecord& session() const { return session_; }
  SessionRecord& session_mut() { return session_; }
  const std::vector<SharedCommand>& commands() const { return commands_; }
  Labels labels() const { return Labels(label_providers_); }
  const StatusSections& status_sections() const { return status_sections_; }
  // The records of the session's latest turns, oldest first: at most
  // kKeptTurns, the rest are read from the store. The usage of every turn
  // since the session was entered stays counted in turn_usage().
  const std::deque<TurnRecord>& turns() const { return turns_; }
  const SessionUsage& turn_usage() const { return turn_usage_; }
  void keep_turn(TurnRecord turn);
  std::vector<WaitingKey>& waiting_numbers() { return waiting_numbers_; }
  // The host's attention list as /waiting reaches it; none until set.
  const std::shared_ptr<WaitingList>& waiting_list() const { return waiting_list_; }
  void set_waiting_list(std::shared_ptr<WaitingList> list) { waiting_list_ = std::move(list); }
  std::optional<runtime::ContextReport>& last_request() { return last_request_; }
  const std::optional<runtime::ContextReport>& last_request() const { return last_request_; }
  std::optional<Focus>& focus() { return focus_; }
  const std::shared_ptr<runtime::Approvals>& approvals() const { return approvals_; }
  const std::shared_ptr<runtime::ApprovalAsker>& approver() const { return approver_; }
  const std::map<std::string, Artifact>& artifacts() const { return artifacts_; }
  const std::shared_ptr<Links>& links() const { return links_; }
  std::optional<std::string> time_zone() const { return time_zone_->get(); }
  const std::shared_ptr<orchestrate::Orchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<OrchestratorRegistry>& registry() const { return registry_; }
  const std::shared_ptr<LinkOpener>& link_opener() const { return link_opener_; }
  // The registry, or else the single orchestrator.
  Orchestration orchestration() const { return {registry_, registry_ ? nullptr : orchestrator_}; }
  // Switches the session to the model of a "provider:model" choice (the
  // provider may fall back to the present model's): records the choice as
  // the stored session's model, then installs the new client. Answers the
  // new client's label; a client that cannot be built or a session that
  // cannot be stored changes nothing.
  [[nodiscard]] std::expected<std::string, InteractError> change_model(std::string_view spec);
  // The current project's record after a rename or a new folder; the
  // project hook is told.
  void replace_project(Project project);

  // Makes a new session of the current project the current one, keeping the
  // present model choice; the turn state and what the session kept for
  // itself (waiting numbers, last request, cached text, session grants) start afresh.
  [[nodiscard]] std::expected<void, InteractError> new_session();
  // Makes the one session whose id begins with `prefix` current, moving to
  // its project first when it is another (a project that is gone keeps the
  // current one). False when no single session matches. Taking up a session
  // empties the session grants; after a move to another project the lasting
  // grants are the new project's.
  [[nodiscard]] std::expected<bool, InteractError> resume_session(std::string_view prefix);
  // Moves to the project of that name, made when there is none: its most
  // recently written session, else a new one; the current project keeps its
  // session and its session grants. Answers the project now current.
  [[nodiscard]] std::expected<Project, InteractError> open_project_by_name(std::string_view name);
  // Records an existing folder as the current project's and answers the
  // folder its tools now work in ("io: <path> is not a folder").
  [[nodiscard]] std::expected<std::filesystem::path, InteractError> set_project_folder(const std::string& path);
  // An optional text the session keeps between commands; a new session or
  // a compaction drops it.
  std::optional<std::string>& cached_text() { return cached_text_; }

  // The clock the session's views tell times by (the system's by default).
  Timestamp now() const { return clock_ ? clock_() : Timestamp::now(); }
  void set_clock(std::function<Timestamp()> clock) { clock_ = std::move(clock); }
  // The providers /model lists: by default model::api_key_provider_rows.
  [[nodiscard]] std::vector<model::Backend> provider_rows(std::stop_token stop) const;
  void set_provider_rows(ProviderRowsReader reader) { provider_rows_ = std::move(reader); }
  bool debug() const { return debug_; }
  void set_debug(bool on) { debug_ = on; }
  const KeyBindings& key_bindings() const { return key_bindings_; }
  void set_key_bindings(KeyBindings bindings) { key_bindings_ = std::move(bindings); }
  // The actions every turn loads in full from its start ("·preloaded" in
  // /tools); none unless the host names them.
  const std::vector<std::string>& preloaded_actions() const { return preloaded_actions_; }
  void set_preloaded_actions(std::vector<std::string> names) { preloaded_actions_ = std::move(names); }
  void set_context_previewer(ContextPreviewer previewer) { context_previewer_ = std::move(previewer); }
  void set_summary_provider(SummaryProvider provider) { summary_provider_ = std::move(provider); }
  // The provider's summary; without one none.
  std::optional<Json> summary() const {
    return summary_provider_ ? std::optional<Json>(summary_provider_()) : std::nullopt;
  }
  // The previewer's measure of the next request for `message`; without a
  // previewer "this chat's context cannot be measured here".
  [[nodiscard]] std::expected<runtime::ContextReport, std::string> context_preview(std::string_view message) const;
  bool setup_flag() const { return setup_flag_; }

 private:
  Interaction() = default;

  // Loads the project's artifacts (none when the load fails) and binds the
  // approvals to the project.
  void bind_project();
  // Makes `session` current (in `project` when given), with fresh turn state.
  [[nodiscard]] std::expected<void, InteractError> enter(SessionRecord session, std::optional<Project> project);

  std::optional<Price> price_;
  std::string name_;
  std::optional<std::string> tagline_;
  std::optional<std::string> greeting_;
  sdk::AgentRuntime runtime_{nullptr};
  Project project_;
  SessionRecord session_;
  std::vector<SharedCommand> commands_;
  std::vector<SharedLabelProvider> label_providers_;
  StatusSections status_sections_;
  std::vector<Json> carried_;
  std::deque<TurnRecord> turns_;
  SessionUsage turn_usage_;
  std::vector<WaitingKey> waiting_numbers_;
  std::shared_ptr<WaitingList> waiting_list_;
  std::optional<runtime::ContextReport> last_request_;
  std::optional<Focus> focus_;
  std::shared_ptr<runtime::ApprovalAsker> approver_;
  std::shared_ptr<runtime::Approvals> approvals_;
  std::map<std::string, Artifact> artifacts_;
  std::shared_ptr<Links> links_;
  std::shared_ptr<TimeZoneSlot> time_zone_;
  std::shared_ptr<ProjectHook> project_hook_;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator_;
  std::shared_ptr<OrchestratorRegistry> registry_;
  std::shared_ptr<LinkOpener> link_opener_;
  bool debug_ = false;
  bool setup_flag_ = false;
  KeyBindings key_bindings_;
  std::vector<std::string> preloaded_actions_;
  ContextPreviewer context_previewer_;
  SummaryProvider summary_provider_;
  std::optional<std::string> cached_text_;
  std::function<Timestamp()> clock_;
  ProviderRowsReader provider_rows_;
};

// The engine's approver over the chat's route: the install question when the
// runtime has project processes (InstallApprover), and in front of it all
// the sign-in of an account capability when the runtime has a connection
// store (CapabilitySignInApprover, opening pages with `opener`). With a
// Computer state, the Computer's own question sits between the two
// (ComputerApprover), leaving the needs an account serves to the sign-in.
std::shared_ptr<runtime::ApprovalAsker> compose_approver(std::shared_ptr<runtime::ApprovalAsker> route,
                                                         std::shared_ptr<proc::ProcessRegistry> processes = nullptr,
                                                         std::shared_ptr<connect::ConnectionStore> connections = nullptr,
                                                         std::shared_ptr<LinkOpener> opener = nullptr,
                                                         std::shared_ptr<computer::ComputerState> computer = nullptr);

}  // namespace qiv::interact
