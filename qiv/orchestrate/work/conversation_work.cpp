#include "qiv/orchestrate/work/conversation_work.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "qiv/store/conversations.hpp"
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
    if (!chosen || receipt.sequence >= chosen->sequence) chosen = &receipt;
  }
  if (!chosen) return std::nullopt;
  auto target = view.targets.find(chosen->id);
  if (target == view.targets.end()) {
    return std::unexpected(orch_refusal("the conversation's admitted target is unavailable"));
  }
  if (chosen->project != conversation.project || chosen->work != conversation.work_item) {
    return std::unexpected(orch_refusal("the conversation's work belongs to another project"));
  }
  return std::pair{target->second, *chosen};
}

std::expected<std::optional<SessionRecord>, OrchError> stored_conversation(store::Store& store,
                                                                         std::string_view conversation) {
  // Keyed on the store's root as well as its address and data version: a
  // store opened later at the address of one closed starts its counts again.
  struct Kept {
    std::mutex mutex;
    const store::Store* store = nullptr;
    std::filesystem::path root;
    store::DataVersion version;
    std::string id;
    std::optional<SessionRecord> record;
  };
  static auto& kept = *new Kept;
  const auto version = store::store_data_version(store);
  if (version) {
    const std::lock_guard lock(kept.mutex);
    if (kept.store == &store && kept.version == *version && kept.id == conversation && kept.root == store.root())
      return kept.record;
  }
  std::optional<SessionRecord> record;
  if (const auto stored = QIV_TRY(orch_store(store::store_session_get(store, conversation)))) {
    record = QIV_TRY(orch_read(SessionRecord::from_json(*stored)));
  }
  if (version && store::store_data_version(store) == version) {
    const std::lock_guard lock(kept.mutex);
    kept.store = &store;
    kept.root = store.root();
    kept.version = *version;
    kept.id = std::string(conversation);
    kept.record = record;
  }
  return record;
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
