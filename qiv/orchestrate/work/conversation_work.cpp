/*
 * Goes from a conversation id to the work it carries. The stored record gives the project and work
 * item, the resolver gives that project's orchestrator, the item's detail gives receipts and
 * targets, and conversation_receipt picks among them. Each step needs the value of the one before,
 * and a step can end the lookup with none or an error. A conversation that is absent or has no
 * work item ends it before the resolver is called.
 */
#include "qiv/orchestrate/work/conversation_work.hpp"

#include <utility>

#include "qiv/store/conversations.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/data_version.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kUserIdentity = "user";

}  // namespace

std::expected<std::optional<std::pair<WorkTarget, WorkReceipt>>, OrchError> conversation_receipt(
    const SessionRecord& conversation, const WorkItemDetail& view) {
  const WorkReceipt* chosen = nullptr;
  for (const auto& receipt : view.receipts) {
    if (receipt.conversation != conversation.id) continue;
    // With >= a later receipt replaces an earlier one of equal sequence: sequences 7, 7, 1 choose
    // the second 7.
    if (!chosen || receipt.sequence >= chosen->sequence) chosen = &receipt;
  }
  if (!chosen) return std::nullopt;
  // Targets are keyed by receipt id. This is checked before project and work, so a receipt that
  // fails both checks is refused for its target.
  auto target = view.targets.find(chosen->id);
  if (target == view.targets.end()) {
    return std::unexpected(orch_refusal("the conversation's admitted target is unavailable"));
  }
  if (chosen->project != conversation.project || chosen->work != conversation.work_item) {
    return std::unexpected(orch_refusal("the conversation's work belongs to another project"));
  }
  // Both parts are copied out, because chosen points into the view and is valid only as long as
  // it.
  return std::pair{target->second, *chosen};
}

std::expected<std::optional<SessionRecord>, OrchError> stored_conversation(store::Store& store,
                                                                         std::string_view conversation) {
  return runtime::session::kept_session_record(
      store, conversation, [&]() -> std::expected<std::optional<SessionRecord>, OrchError> {
        const auto stored = QIV_TRY(orch_store(store::store_session_get(store, conversation)));
        if (!stored) return std::nullopt;
        return QIV_TRY(orch_read(SessionRecord::from_json(*stored)));
      });
}

std::expected<std::optional<ConversationWork>, OrchError> conversation_work(
    store::Store& store, std::string_view conversation, const ConversationServiceResolver& resolve) {
  const auto stored = QIV_TRY(stored_conversation(store, conversation));
  if (!stored) return std::nullopt;
  const SessionRecord& record = *stored;
  if (!record.work_item) return std::nullopt;

  auto orch = QIV_TRY(resolve(record.project));
  const auto view = QIV_TRY(read_work_item(*orch, kUserIdentity, *record.work_item));
  if (!view) return std::unexpected(orch_refusal("the conversation's work is unavailable"));
  auto found = QIV_TRY(conversation_receipt(record, *view));
  if (!found) return std::nullopt;
  return ConversationWork{std::move(found->first), std::move(found->second), std::move(orch)};
}

}  // namespace qiv::orchestrate
