/*
 * Applies small changes to an open conversation and turns store, JSON and reference failures into
 * a RuntimeError. The record in memory is changed first, and conversation_save then writes it out
 * whole, so a caller must have every field in place before saving. Attachments and posts are
 * settled before the model runs, while the failed-turn record is made after it from what c.running
 * gathered.
 */
#include "qiv/interact/turn/conversation_updates.hpp"

#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/admission/request_digest.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::interact {
std::expected<std::vector<std::string>, RuntimeError> attachments_limit_check(std::string_view message) {
  auto refs = orchestrate::art_references(message);
  if (!refs) return std::unexpected(RuntimeError::not_allowed(refs.error()));
  return std::move(*refs);
}

std::expected<void, RuntimeError> conversation_save(GeneralConversation& c) {
  auto value = c.record().write_json();
  if (!value) return std::unexpected(RuntimeError::from_json(value.error()));
  auto saved = store::store_session_put(*c.store, c.record().id, c.record().project, *value);
  if (!saved) return std::unexpected(RuntimeError::from_store(saved.error()));
  return {};
}

std::expected<void, RuntimeError> conversation_bring_attachments(GeneralConversation& c, std::string_view message) {
  // A conversation working in its own project returns here before the message is parsed, so the
  // limit of 32 references applies only when another project is the work context.
  const auto work = QIV_TRY(runtime::session::session_work_context(*c.store, c.record()));
  if (work == c.record().project) return {};
  for (const auto& ref : QIV_TRY(attachments_limit_check(message))) {
    auto here = store::store_artifact_find(*c.store, work, ref);
    if (!here) return std::unexpected(RuntimeError::from_store(here.error()));
    // An artifact the work context already holds is not copied again, so naming it in a later
    // message costs one lookup.
    if (*here) continue;
    auto own = store::store_artifact_find(*c.store, c.record().project, ref);
    if (!own) return std::unexpected(RuntimeError::from_store(own.error()));
    if (!*own) return std::unexpected(RuntimeError::artifact_not_found(ref));
    auto put = store::store_artifact_put(*c.store, work, **own);
    if (!put) return std::unexpected(RuntimeError::from_store(put.error()));
  }
  return {};
}

std::expected<void, RuntimeError> conversation_load_new_posts(GeneralConversation& c) {
  auto rows = store::store_events_after(*c.store, store::session_posts_stream(c.record().id),
                                        static_cast<std::int64_t>(c.record().posts_read),
                                        static_cast<std::int64_t>(runtime::session::kUnreadPostsMax));
  if (!rows) return std::unexpected(RuntimeError::from_store(rows.error()));
  // The pending posts are replaced, not added to. posts_read stays where it was, so until it moves
  // on, another call loads the same posts again.
  c.session.posts = posts_from_rows(*rows);
  return {};
}

std::expected<void, RuntimeError> conversation_record_failed_turn(GeneralConversation& c, std::string message,
                                                                  std::string error) {
  Turn turn = Turn::make(c.record().turn_count, std::move(message));
  turn.steered = c.running.steered;
  turn.images = c.running.pictures;
  turn.incomplete = true;
  turn.error = std::move(error);
  turn.goal = c.running.goal;
  // The mode held when the turn started wins over the record's; the record serves when no running
  // mode was set.
  turn.execution_mode = c.running.mode.value_or(c.record().execution_mode);
  return runtime::session::session_turn_record_append(*c.store, c.session, std::move(turn));
}

std::expected<void, RuntimeError> conversation_set_model(GeneralConversation& c, std::string spec) {
  c.record().model = std::move(spec);
  return conversation_save(c);
}

std::expected<void, RuntimeError> conversation_apply_mode(GeneralConversation& c, std::uint64_t expected_revision,
                                                          ExecutionMode mode) {
  auto& record = c.record();
  // Checked before the mode is compared, so an outdated request is refused even if it asks for the
  // current mode.
  if (expected_revision != record.execution_mode_revision)
    return std::unexpected(RuntimeError::stale_execution_mode());
  if (mode == record.execution_mode) return {};
  record.execution_mode = mode;
  // At UINT64_MAX the revision stays put, since adding one would wrap it to 0.
  if (record.execution_mode_revision != UINT64_MAX) record.execution_mode_revision = expected_revision + 1;
  record.updated_at = Timestamp::now();
  return conversation_save(c);
}

std::vector<runtime::harness::SteerMessage> steering_take_all(runtime::harness::SteerQueue& queue) {
  return queue.take();
}

}  // namespace qiv::interact
