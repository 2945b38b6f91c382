// Whether a conversation carries a work item's work, and if so to whom it
// was admitted and through which receipt: what a host must know before it
// applies a change a client sends for the conversation. Read outside the
// orchestrator's state lock: the conversation record, then the work item's
// detail in one transaction of the conversation's project.
//
//   auto found = QIV_TRY(conversation_work(store, "s-1", resolve));
//   if (found) ... found->target, found->receipt, found->orchestrator
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

struct ConversationWork {
  WorkTarget target;
  WorkReceipt receipt;
  std::shared_ptr<Orchestrator> orchestrator;  // of the conversation's project
};

// The orchestrator that serves a project's agent conversations, or why
// there is none (UnknownProject "project no longer exists", NotAllowed
// kNoAgentConversations, a store failure), handed on as it is.
using ConversationServiceResolver =
    std::function<std::expected<std::shared_ptr<Orchestrator>, OrchError>(std::string_view project)>;

// The conversation's receipt with the greatest sequence among the view's
// receipts for it (the later one in the view's order on a tie) and its
// admitted target; none when the view has no receipt for it. Refuses
// (NotAllowed) with "the conversation's admitted target is unavailable" or
// "the conversation's work belongs to another project" (the receipt's
// project or work differs from the conversation's).
[[nodiscard]] std::expected<std::optional<std::pair<WorkTarget, WorkReceipt>>, OrchError> conversation_receipt(
    const SessionRecord& conversation, const WorkItemDetail& view);

// The conversation's record as stored, decoded; none when it is not stored.
// Failures: the store's (Store) and the record's (Json). Read through
// kept_session_record: a message sent is checked against its conversation's
// work twice before its turn starts, after the view of the turn before read
// the same record, with no change between.
[[nodiscard]] std::expected<std::optional<SessionRecord>, OrchError> stored_conversation(
    store::Store& store, std::string_view conversation);

// None for a conversation that is not stored or has no work item (nothing
// else is read then). Failures: the store's (Store), the record's (Json),
// the resolver's and the work read's as they come, "the conversation's work
// is unavailable" (NotAllowed) for a work item that is gone, and those of
// conversation_receipt.
[[nodiscard]] std::expected<std::optional<ConversationWork>, OrchError> conversation_work(
    store::Store& store, std::string_view conversation, const ConversationServiceResolver& resolve);

}  // namespace qiv::orchestrate
