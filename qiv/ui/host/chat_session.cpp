// One chat's session on the interaction engine: the host's ChatSession over
// its own interact::Interaction.
#include "qiv/ui/host/engine.hpp"

#include "qiv/interact/commands/views.hpp"

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/orchestrator_work_path.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/orchestrate/agent_tools/board_tools.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/agent_tools/result_texts.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/harness/metrics.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/sdk/turn_preparation.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/records.hpp"

namespace qiv::ui {

// The General conversation of the engine session's stored session, with
// what its turns run on: the engine's models, focus, approvals, runtime and
// the prompt set (none: the harness defaults). The turn itself takes the
// project's standing instructions and skills as the runtime names them.
struct GeneralTurnParts {
  interact::GeneralConversation conversation;
  interact::GeneralTurnDeps deps;
};

std::shared_ptr<ComputerUse> ChatSession::computer_use() const {
  return ComputerUse::of(engine_->runtime().runtime().computer);
}

ChatSession::ChatSession(std::unique_ptr<interact::Interaction> engine,
                         std::optional<interact::PendingApprovals> approvals)
    : engine_(std::move(engine)),
      approvals_(std::move(approvals)),
      openings_(std::make_shared<runtime::session::SessionOpenings>()) {
  // The session commands measure the next request as this session's turns
  // would prepare it.
  engine_->set_context_previewer([this](std::string_view message) -> std::expected<runtime::ContextReport, std::string> {
    auto parts = general_turn_parts(prompts_);
    if (!parts) return std::unexpected(parts.error().text());
    auto measured = interact::general_context_preview(message, parts->conversation, parts->deps);
    if (!measured) return std::unexpected(measured.error().text());
    return std::move(measured->report);
  });
  engine_->set_summary_provider([this] {
    auto written = summary_of(*this).write_json();
    return written ? std::move(*written) : Json(nullptr);
  });
}

ChatSession::~ChatSession() = default;

std::shared_ptr<store::Store> ChatSession::store() const { return engine_->runtime().store(); }
const SessionRecord& ChatSession::record() const { return engine_->session(); }
const Project& ChatSession::project() const { return engine_->project(); }
std::string ChatSession::display_name() const { return engine_->name(); }
std::optional<std::string> ChatSession::tagline() const { return engine_->tagline(); }
model::SharedClient ChatSession::first_model() const { return engine_->runtime().model(); }
model::SharedClient ChatSession::second_model() const { return engine_->runtime().model(); }
std::vector<std::string> ChatSession::grants() const { return engine_->approvals()->list_grants(); }
bool ChatSession::detail() const { return engine_->debug(); }
std::shared_ptr<orchestrate::Orchestrator> ChatSession::orchestrator() const { return engine_->orchestrator(); }
void ChatSession::replace_project(Project project) { engine_->replace_project(std::move(project)); }
// The engine keeps no live view of its own beyond the turn's live record.
void ChatSession::set_last_request(const runtime::ContextReport& report) { engine_->last_request() = report; }
void ChatSession::set_focus(std::optional<Focus> focus) { engine_->focus() = std::move(focus); }
interact::UsageView ChatSession::usage() const { return interact::usage_of(*engine_); }
void ChatSession::use_waiting_list(std::shared_ptr<interact::WaitingList> list) {
  engine_->set_waiting_list(std::move(list));
}

void ChatSession::set_key_hints(std::vector<KeyHint> hints) {
  interact::KeyBindings bindings;
  for (const KeyHint& hint : hints) bindings.emplace_back(hint.key, hint.action);
  engine_->set_key_bindings(std::move(bindings));
  key_hints_ = std::move(hints);
}

std::expected<void, UiError> ChatSession::store_record(SessionRecord record) {
  auto value = record.write_json();
  if (!value) return std::unexpected(ui_error(std::move(value).error()));
  if (auto put = store::store_session_put(*store(), record.id, record.project, *value); !put) {
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  engine_->session_mut() = std::move(record);
  return {};
}

std::expected<std::string, UiError> ChatSession::change_model(std::string_view spec) {
  auto label = engine_->change_model(spec);
  if (!label) return std::unexpected(ui_error(std::move(label).error()));
  return std::move(*label);
}

std::optional<interact::TurnRecord> ChatSession::latest_turn() const {
  if (engine_->turns().empty()) return std::nullopt;
  return engine_->turns().back();
}

std::expected<GeneralTurnParts, interact::TurnError> ChatSession::general_turn_parts(const TurnPrompts& prompts) {
  interact::Interaction& engine = *engine_;
  const std::shared_ptr<store::Store>& store = engine.runtime().store();
  auto opened = openings_->open(*store, engine.session());
  if (!opened) return std::unexpected(interact::TurnError::from_runtime(opened.error()));

  GeneralTurnParts parts;
  interact::GeneralConversation& conversation = parts.conversation;
  conversation.store = store;
  conversation.session = std::move(*opened);
  conversation.openings = openings_;
  conversation.focus = engine.focus();
  conversation.orchestrator = engine.orchestrator();
  const runtime::ModelPair clients{engine.runtime().model(), engine.runtime().model()};
  if (conversation.record().work_item) {
    // The work path opens the admitted model's lane for each turn itself.
    conversation.models = clients;
  } else {
    auto bound = sdk::conversation_clients(clients, engine.runtime().runtime().lanes, conversation.record().id);
    if (!bound) return std::unexpected(interact::TurnError::from_runtime(runtime::harness::model_error_to_turn_error(bound.error())));
    conversation.models = std::move(*bound);
  }
  interact::load_project_artifacts(conversation);

  interact::GeneralTurnDeps& deps = parts.deps;
  deps.engine = engine.runtime().runtime().engine();
  deps.runtime = engine.runtime().runtime_handle();
  deps.prompts = prompts ? *prompts : runtime::harness::default_turn_settings();
  // The project's memories reach the request; something the turn did
  // outside the program that could not be confirmed is what the person is
  // told, whatever the model says.
  deps.services = runtime::harness::store_turn_services(store);
  deps.approvals = engine.approvals();
  // A conversation bound to a work item goes through its project's
  // orchestrator: its admission, and lanes of its capacity source.
  if (const auto& orch = engine.orchestrator(); orch && orch->capacity()) {
    deps.work = std::make_shared<interact::OrchestratorWorkPath>(orch, orch->capacity());
  }
  // With the project's agents at hand the chat can delegate to them; their
  // results come back into this conversation. Beside them the chat keeps
  // the project's goal boards.
  if (const auto& orch = engine.orchestrator()) {
    deps.turn_adapters.push_back(orchestrate::agent_tool_adapter(*orch, conversation.record().id, engine.time_zone()));
    deps.prompts.distill.handlers.push_back(orchestrate::agent_tool_result_presenter());
    deps.turn_adapters.push_back(std::make_shared<orchestrate::BoardTools>(orch));
    deps.prompts.distill.handlers.push_back(orchestrate::board_result_presenter());
  }
  return parts;
}

ChatTurnOutcome ChatSession::run_turn(const TurnInput& input, const TurnPrompts& prompts, interact::TurnControl& control,
                                      const TurnEventSink& sink) {
  // The interaction core takes the message's pictures with the turn's
  // handles.
  control.picture_names.clear();
  control.pictures.clear();
  for (const auto& picture : input.pictures) {
    control.picture_names.push_back(picture.name);
    if (!picture.bytes) continue;
    control.pictures.push_back(model::MessagePicture{
        picture.media_type,
        std::make_shared<const std::vector<std::uint8_t>>(picture.bytes->begin(), picture.bytes->end())});
  }
  auto parts = general_turn_parts(prompts);
  if (!parts) return ChatTurnOutcome{{}, {}, std::unexpected(std::move(parts).error()), std::nullopt, 0};
  auto& [conversation, deps] = *parts;

  running_ = &conversation;
  auto result = interact::run_general_turn(input.text, conversation, control, deps,
                                           [&](runtime::HarnessEvent event) { sink(event); });
  running_ = nullptr;
  // The turn may have changed the conversation (its mode, its turn count).
  engine_->session_mut() = conversation.record();
  engine_->keep_turn(*control.live());
  return chat_turn_outcome(std::move(result));
}

// The placeholder the running turn stored carries the index the record
// counts to until the turn is saved.
std::optional<std::uint32_t> ChatSession::current_turn_index() const {
  if (!running_) return std::nullopt;
  return running_->record().turn_count;
}

void ChatSession::keep_steered(std::string text) {
  if (running_) running_->running.steered.push_back(std::move(text));
}

std::optional<std::expected<interact::Reply, UiError>> ChatSession::run_command(std::string_view name,
                                                                                      std::string_view args,
                                                                                      std::stop_token stop) {
  const interact::SharedCommand found = interact::find_command(engine_->commands(), name);
  if (!found) return std::nullopt;
  auto reply = found->run(*engine_, args, std::move(stop));
  if (!reply) return std::unexpected(ui_refusal(std::move(reply).error()));
  return std::move(*reply);
}

std::expected<IdleContext, UiError> ChatSession::measure_context(const TurnPrompts& prompts) {
  auto parts = general_turn_parts(prompts);
  if (!parts) return std::unexpected(ui_refusal(parts.error().text()));
  auto measured = interact::general_context_preview("", parts->conversation, parts->deps);
  if (!measured) return std::unexpected(ui_refusal(measured.error().text()));
  return IdleContext{std::move(measured->report), engine_->last_request(), parts->conversation.record(),
                     parts->conversation.artifacts.size(),
                     std::make_shared<const runtime::harness::ConversationState>(std::move(parts->conversation.session)),
                     measured->transcript_tokens};
}

void replace_session_project(ChatSession& session, Project project) {
  if (project.id == session.project().id) session.replace_project(std::move(project));
}

}  // namespace qiv::ui
