// What a chat session cannot do, answered in one place: these bodies keep the
// turn, command and orchestration types they need out of the header every
// caller of the host includes.
#include "qiv/ui/host/engine.hpp"

#include "qiv/interact/commands/views.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/interact/interaction/turn_record.hpp"

namespace qiv::ui {

// The record passed in is dropped, and the refusal is the same one a model change gets.
std::expected<void, UiError> ChatSession::store_record(SessionRecord) {
  return std::unexpected(ui_refusal(std::string(kSessionFixed)));
}

std::expected<std::string, UiError> ChatSession::change_model(std::string_view) {
  return std::unexpected(ui_refusal(std::string(kSessionFixed)));
}

// Has no result to refuse with, so the project is dropped silently.
void ChatSession::replace_project(Project) {}

std::optional<interact::TurnRecord> ChatSession::latest_turn() const { return std::nullopt; }

// The refusal travels in the outcome's result as a turn error, so a caller handles it like a turn
// that failed. No event reaches the sink, and the outcome has no index and zero elapsed time
// because nothing was run or stored.
ChatTurnOutcome ChatSession::run_turn(const TurnInput&, const TurnPrompts&, interact::TurnControl&,
                                      const TurnEventSink&) {
  const RuntimeError refused = RuntimeError::not_allowed(std::string(kCannotRunTurns));
  return ChatTurnOutcome{{}, {}, std::unexpected(TurnError::from_runtime(refused)), std::nullopt, 0};
}

void ChatSession::note_event(const runtime::HarnessEvent&) {}
void ChatSession::set_last_request(const runtime::ContextReport&) {}
void ChatSession::keep_steered(std::string) {}

// No turn starts here, so there is no running index to give.
std::optional<std::uint32_t> ChatSession::current_turn_index() const { return std::nullopt; }

void ChatSession::set_focus(std::optional<Focus>) {}

std::optional<interact::PendingApprovals> ChatSession::take_approvals() { return std::nullopt; }

// The outer none says that no command has this name; an error inside the optional would say that a
// command was found and failed.
std::optional<std::expected<interact::Reply, UiError>> ChatSession::run_command(std::string_view, std::string_view,
                                                                               std::stop_token) {
  return std::nullopt;
}

interact::UsageView ChatSession::usage() const { return {}; }

void ChatSession::use_prompts(TurnPrompts) {}

void ChatSession::use_waiting_list(std::shared_ptr<interact::WaitingList>) {}

// An error rather than an empty IdleContext, so that a missing measurement can't be taken for a
// request that holds nothing.
std::expected<IdleContext, UiError> ChatSession::measure_context(const TurnPrompts&) {
  return std::unexpected(ui_refusal(std::string(interact::kContextNotMeasured)));
}

// The ids are compared before the project is moved from. A caller can therefore offer one changed
// project to several sessions, a copy to each, and those on other projects keep what they have.
void replace_session_project(ChatSession& session, Project project) {
  if (project.id == session.project().id) session.replace_project(std::move(project));
}

std::shared_ptr<interact::Links> InteractionEngine::links() const { return nullptr; }

// A value-initialized result, which a caller reads as having no orchestration to work with.
interact::Orchestration InteractionEngine::orchestration() const { return {}; }

}  // namespace qiv::ui
