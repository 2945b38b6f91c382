/*
 * Opens chat sessions for the host over the interaction engine and answers its questions about
 * commands, orchestration, links and lanes. first_chat_session has to succeed first: it uses up
 * the configuration and keeps the engine's base, from which open_chat makes the other sessions.
 * Until then open_chat is refused and those answers are empty. One mutex guards the configuration,
 * the base and the resumed flag; the other methods copy the base under it and work on the copy
 * after letting go.
 */
#include "qiv/ui/host/interaction_adapter.hpp"

#include "qiv/interact/commands/builtin.hpp"
#include "qiv/model/factory.hpp"

namespace qiv::ui {

namespace {

// A chat command of the engine as the host lists it.
class ListedCommand final : public ChatCommand {
 public:
  explicit ListedCommand(interact::SharedCommand command) : command_(std::move(command)) {}
  std::string name() const override { return command_->name(); }
  std::string summary() const override { return command_->summary(); }
  std::string usage() const override { return command_->usage(); }
  std::vector<std::string> aliases() const override { return command_->aliases(); }
  std::string group() const override { return command_->group(); }

 private:
  interact::SharedCommand command_;
};

// The session's stored model choice as a client; none when it names none or
// its client cannot be built (the runtime's model then stays).
model::SharedClient stored_model(const SessionRecord& session, const sdk::AgentRuntime& runtime) {
  if (!session.model || session.model->empty()) return nullptr;
  // The stored text is parsed together with the label of the runtime's model, which is empty when
  // the runtime has none.
  const auto parts =
      interact::parse_model_choice(*session.model, runtime.model() ? runtime.model()->label() : std::string());
  auto built = model::model_client_create(parts.provider,
                                          parts.model.empty() ? std::nullopt : std::optional(parts.model));
  return built ? model::SharedClient(std::move(*built)) : nullptr;
}

}  // namespace

// name_ is declared before config_, so the name is copied before the configuration is moved from.
InteractionAdapter::InteractionAdapter(interact::InteractionConfig config, interact::OpenOptions options,
                                       ApprovalRouteMaker route_for)
    : route_maker_(std::move(route_for)),
      name_(config.name),
      config_(std::move(config)),
      options_(std::move(options)) {}

std::string InteractionAdapter::display_name() const { return name_; }

InteractionAdapter::Route InteractionAdapter::route_for(const SessionRecord& session) const {
  // With a route maker there is no receiving half to hand on, so the session is made without
  // pending approvals.
  if (route_maker_) return {route_maker_(session), std::nullopt};
  auto [route, approvals] = interact::ApprovalRoute::open();
  return {std::move(route), std::move(approvals)};
}

std::optional<interact::InteractionBase> InteractionAdapter::base() const {
  std::lock_guard lock(mutex_);
  return base_;
}

std::expected<std::unique_ptr<ChatSession>, UiError> InteractionAdapter::first_chat_session() {
  // The lock is held through the whole opening, so a second caller waits and is then refused.
  // base() takes the same mutex and must not be called in here.
  std::lock_guard lock(mutex_);
  if (!config_) return std::unexpected(ui_refusal("the first chat is already open"));
  // The route is made before the session is known; a route maker sees the
  // session the options name, or an empty record for a new one.
  SessionRecord named;
  if (options_.session) named.id = *options_.session;
  Route route = route_for(named);
  // The host opens the interaction, so it hands in the built-in commands.
  config_->builtins = interact::builtin_commands();
  auto opened = interact::Interaction::open(std::move(*config_), options_, route.asker);
  // The configuration has been moved from, so it goes whether or not the opening worked; a failed
  // opening cannot be repeated on this adapter.
  config_.reset();
  if (!opened) return std::unexpected(ui_refusal(opened.error().message));
  // The base is read before the engine moves into the session below.
  base_ = opened->engine->base();
  resumed_ = opened->resumed;
  return std::make_unique<InteractionSession>(std::move(opened->engine), std::move(route.approvals));
}

std::expected<std::unique_ptr<ChatSession>, UiError> InteractionAdapter::open_chat(const ChatOpening& opening) {
  auto base = this->base();
  if (!base) return std::unexpected(ui_refusal("the first chat is not open yet"));
  // set_model is called on this chat's copy of the runtime, not on the one in the base.
  sdk::AgentRuntime runtime = base->runtime;
  if (opening.client) runtime.set_model(opening.client);

  SessionRecord session;
  if (opening.session) {
    auto found = runtime.find_session(*opening.session);
    if (!found) return std::unexpected(ui_refusal(found.error().message()));
    if (!*found) return std::unexpected(ui_not_found("no session matches `" + *opening.session + "`"));
    session = std::move(**found);
    // A client in the opening wins over the session's stored model.
    if (!opening.client) {
      if (auto client = stored_model(session, runtime)) runtime.set_model(std::move(client));
    }
  } else {
    // A model choice counts only together with its client: an opening with "mock:other" but no
    // client passes no choice on.
    auto made = runtime.new_session(opening.project, opening.client ? opening.model_choice : std::nullopt);
    if (!made) return std::unexpected(ui_refusal(made.error().message()));
    session = std::move(*made);
  }

  Route route = route_for(session);
  // The opening's project is passed only for a stored session; for a new one new_session has
  // already been given it.
  auto engine = interact::Interaction::for_session(*base, std::move(runtime), std::move(session), route.asker,
                                                   opening.session ? std::string_view(opening.project) : "");
  if (!engine) return std::unexpected(ui_refusal(engine.error().message));
  return std::make_unique<InteractionSession>(std::move(*engine), std::move(route.approvals));
}

std::vector<std::shared_ptr<const ChatCommand>> InteractionAdapter::commands() const {
  std::vector<std::shared_ptr<const ChatCommand>> out;
  if (auto base = this->base()) {
    for (const auto& command : base->commands) out.push_back(std::make_shared<ListedCommand>(command));
  }
  return out;
}

void InteractionAdapter::set_time_zone(const std::string& zone) {
  if (auto base = this->base()) base->set_time_zone(zone);
}

bool InteractionAdapter::resumed() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

interact::Orchestration InteractionAdapter::orchestration() const {
  auto base = this->base();
  if (!base) return {};
  return {base->registry, base->registry ? nullptr : base->orchestrator};
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, std::string> InteractionAdapter::registry_orchestrator(
    const Project& project) const {
  auto base = this->base();
  // Null is a success here: it means there is no registry to ask, while an error means the
  // registry could not give the project's orchestrator.
  if (!base || !base->registry) return nullptr;
  auto opened = base->registry->orchestrator_for(base->runtime, project);
  if (!opened) return std::unexpected(opened.error().full_text());
  return std::move(*opened);
}

std::shared_ptr<interact::Links> InteractionAdapter::links() const {
  auto base = this->base();
  return base ? base->links : nullptr;
}

model::SharedLaneTable InteractionAdapter::lanes() const {
  auto base = this->base();
  return base ? base->runtime.runtime().lanes : nullptr;
}

}  // namespace qiv::ui
