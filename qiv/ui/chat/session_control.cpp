/*
 * Carries each change to one of two kinds of session, told apart by dynamic_cast: SessionControl
 * is tried first, so a session that is both is handled as one, and otherwise the interaction
 * engine is changed directly. For a session of neither kind the record and model changes answer
 * kSessionFixed, while replacing the project does nothing and the latest turn is none.
 */
#include "qiv/ui/chat/session_control.hpp"

#include "qiv/store/conversations.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui {

std::expected<void, std::string> store_session_record(ChatSession& session, SessionRecord record) {
  if (auto* control = dynamic_cast<SessionControl*>(&session)) return control->store_record(std::move(record));
  auto* engine_session = dynamic_cast<InteractionSession*>(&session);
  if (!engine_session) return std::unexpected(std::string(kSessionFixed));
  auto value = record.write_json();
  if (!value) return std::unexpected(value.error().message);
  // The store is written first and a failure returns here, so the engine keeps its old record when
  // the write is refused.
  if (auto put = store::store_session_put(*session.store(), record.id, record.project, *value); !put) {
    return std::unexpected(put.error().message);
  }
  // Moved only now, because the store write above still reads the record's id and project.
  engine_session->engine().session_mut() = std::move(record);
  return {};
}

std::expected<std::string, std::string> change_session_model(ChatSession& session, std::string_view spec) {
  if (auto* control = dynamic_cast<SessionControl*>(&session)) return control->change_model(spec);
  auto* engine_session = dynamic_cast<InteractionSession*>(&session);
  if (!engine_session) return std::unexpected(std::string(kSessionFixed));
  auto label = engine_session->engine().change_model(spec);
  if (!label) return std::unexpected(label.error().message);
  return std::move(*label);
}

void replace_session_project(ChatSession& session, Project project) {
  if (project.id != session.project().id) return;
  if (auto* control = dynamic_cast<SessionControl*>(&session)) return control->replace_project(std::move(project));
  if (auto* engine_session = dynamic_cast<InteractionSession*>(&session)) {
    engine_session->engine().replace_project(std::move(project));
  }
}

std::optional<interact::TurnRecord> latest_session_turn(ChatSession& session) {
  if (auto* control = dynamic_cast<SessionControl*>(&session)) return control->latest_turn();
  auto* engine_session = dynamic_cast<InteractionSession*>(&session);
  // Checked before `back()`, which needs at least one turn.
  if (!engine_session || engine_session->engine().turns().empty()) return std::nullopt;
  return engine_session->engine().turns().back();
}

}  // namespace qiv::ui
