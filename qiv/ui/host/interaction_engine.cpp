// The interaction engine serving the host: its state, and how it opens each
// chat's session.
#include "qiv/ui/host/engine.hpp"

#include <mutex>

#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/lanes/lane_table.hpp"

namespace qiv::ui {

namespace {

// The session's stored model choice as a client; none when it names none or
// its client cannot be built (the runtime's model then stays).
model::SharedClient stored_model(const SessionRecord& session, const sdk::AgentRuntime& runtime) {
  // An empty stored name counts as no choice.
  if (!session.model || session.model->empty()) return nullptr;
  const auto parts =
      interact::parse_model_choice(*session.model, runtime.model() ? runtime.model()->label() : std::string());
  // A choice without a model part passes nullopt rather than an empty model name.
  auto built = model::model_client_create(parts.provider,
                                          parts.model.empty() ? std::nullopt : std::optional(parts.model));
  return built ? model::SharedClient(std::move(*built)) : nullptr;
}

// The route of a chat about to be made: its asker, and the receiving half
// its session keeps for the host's intake.
struct Route {
  std::shared_ptr<runtime::ApprovalAsker> asker;
  std::optional<interact::PendingApprovals> approvals;
};

// The two halves belong together: the asker goes to the interaction engine and the approvals to
// the ChatSession, so a question asked in one chat arrives in that chat's own queue.
Route new_route() {
  auto [route, approvals] = interact::ApprovalRoute::open();
  return {std::move(route), std::move(approvals)};
}

}  // namespace

// What the engine keeps between calls. name never changes and is read without the lock; config,
// base, resumed and unreadable are changed by first_chat_session under the mutex. name is declared
// before config, so it is copied before the constructor moves the configuration away.
struct InteractionEngine::State {
  State(interact::InteractionConfig config, interact::OpenOptions options)
      : name(config.name), config(std::move(config)), options(std::move(options)) {}

  // Returns a copy, so callers work on the base without holding the mutex; it is empty until the
  // first chat has opened.
  std::optional<interact::InteractionBase> opened_base() const {
    std::lock_guard lock(mutex);
    return base;
  }

  const std::string name;
  mutable std::mutex mutex;
  std::optional<interact::InteractionConfig> config;  // until the first session opens
  interact::OpenOptions options;
  std::optional<interact::InteractionBase> base;
  bool resumed = false;
  std::vector<interact::UnreadableRecord> unreadable;
};

InteractionEngine::InteractionEngine(interact::InteractionConfig config, interact::OpenOptions options)
    : state_(std::make_unique<State>(std::move(config), std::move(options))) {}

// Defaulted here because unique_ptr needs the complete State to delete it.
InteractionEngine::~InteractionEngine() = default;

std::string InteractionEngine::display_name() const { return state_->name; }

std::expected<std::unique_ptr<ChatSession>, UiError> InteractionEngine::first_chat_session(
    std::function<void(store::Store&)> in_first_commit) {
  State& state = *state_;
  // Held until the session is returned. Anything that runs inside open on this thread must not
  // call a method that takes this mutex, which is not recursive.
  std::lock_guard lock(state.mutex);
  if (!state.config) return std::unexpected(ui_refusal("the first chat is already open"));
  Route route = new_route();
  // The host opens the interaction, so it hands in the built-in commands.
  state.config->builtins = interact::builtin_commands();
  // in_first_commit goes into a copy, so the stored options stay as the constructor got them.
  interact::OpenOptions options = state.options;
  options.in_first_commit = std::move(in_first_commit);
  auto opened = interact::Interaction::open(std::move(*state.config), std::move(options), route.asker);
  // Open was given the configuration by move, so it is dropped on failure too and a later call is
  // refused. base stays empty then, and open_chat refuses as well.
  state.config.reset();
  if (!opened) return std::unexpected(ui_error(std::move(opened).error()));
  // Base, resumed and unreadable are taken out before the engine moves into the session.
  state.base = opened->engine->base();
  state.resumed = opened->resumed;
  state.unreadable = std::move(opened->unreadable);
  return std::make_unique<ChatSession>(std::move(opened->engine), std::move(route.approvals));
}

// Finds or makes the record, gives a copy of the base's runtime the chat's model, and moves both
// into an interaction with a route of its own. An early return leaves the engine's state as it
// was.
std::expected<std::unique_ptr<ChatSession>, UiError> InteractionEngine::open_chat(const ChatOpening& opening) {
  auto base = state_->opened_base();
  if (!base) return std::unexpected(ui_refusal("the first chat is not open yet"));
  sdk::AgentRuntime runtime = base->runtime;
  if (opening.client) runtime.set_model(opening.client);

  SessionRecord session;
  if (opening.session) {
    auto found = runtime.find_session(*opening.session);
    if (!found) return std::unexpected(ui_error(found.error()));
    // The lookup can succeed and still find nothing; that is reported as not found, apart from a
    // failed lookup above.
    if (!*found) return std::unexpected(ui_not_found("no session matches `" + *opening.session + "`"));
    session = std::move(**found);
    if (!opening.client) {
      // The stored model replaces the runtime's only when a client could be built; otherwise the
      // chat opens with the base's model.
      if (auto client = stored_model(session, runtime)) runtime.set_model(std::move(client));
    }
  } else {
    // Without a client the opening's model choice is not passed on, so a record is not given a
    // choice that the runtime does not run.
    auto made = runtime.new_session(opening.project, opening.client ? opening.model_choice : std::nullopt);
    if (!made) return std::unexpected(ui_error(made.error()));
    session = std::move(*made);
  }

  Route route = new_route();
  auto engine = interact::Interaction::for_session(*base, std::move(runtime), std::move(session), route.asker,
                                                   opening.session ? std::string_view(opening.project) : "");
  if (!engine) return std::unexpected(ui_error(std::move(engine).error()));
  return std::make_unique<ChatSession>(std::move(*engine), std::move(route.approvals));
}

std::vector<ChatCommand> InteractionEngine::commands() const {
  auto base = state_->opened_base();
  return base ? interact::command_descriptions(base->commands) : std::vector<ChatCommand>{};
}

void InteractionEngine::set_time_zone(const std::string& zone) {
  if (auto base = state_->opened_base()) base->set_time_zone(zone);
}

bool InteractionEngine::resumed() const {
  std::lock_guard lock(state_->mutex);
  return state_->resumed;
}

std::vector<interact::UnreadableRecord> InteractionEngine::unreadable_at_opening() const {
  std::lock_guard lock(state_->mutex);
  return state_->unreadable;
}

interact::Orchestration InteractionEngine::orchestration() const {
  auto base = state_->opened_base();
  if (!base) return {};
  // With a registry the single orchestrator is left out, so at most one of the two is set.
  return {base->registry, base->registry ? nullptr : base->orchestrator};
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError>
InteractionEngine::registry_orchestrator(const Project& project) const {
  auto base = state_->opened_base();
  // No registry is not an error: the caller gets a null orchestrator and has to test for it.
  if (!base || !base->registry) return nullptr;
  return base->registry->orchestrator_for(base->runtime, project);
}

std::shared_ptr<interact::Links> InteractionEngine::links() const {
  auto base = state_->opened_base();
  return base ? base->links : nullptr;
}

std::shared_ptr<model::LaneTable> InteractionEngine::lanes() const {
  auto base = state_->opened_base();
  return base ? base->runtime.runtime().lanes : nullptr;
}

}  // namespace qiv::ui
