// What a conversation's next turn needs to know of the turns before it that
// stopped without finishing: what was asked, which calls they made and which
// of those changes may or may not have happened, so that it continues
// instead of repeating a change.
//
//   auto work = unfinished_work(store, record);           // none: the last turn finished
//   if (work && *work) {
//     goal_add_follow_up((*work)->goal, message);
//     note = interrupted_turn_note(**work, engine.adapters_for_project(project), context_budget_tokens);
//     task = unfinished_request_text((*work)->goal, allowance);  // turn_task_text.hpp
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/transcript.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::runtime::harness {

struct UnfinishedWork {
  std::vector<std::uint32_t> indexes;     // of the unfinished turns, oldest first
  std::vector<std::string> work_keys;     // "session:<id>/<index>", one per index
  std::vector<Invocation> calls;          // key by key, each key's calls in stored order
  std::vector<std::string> call_lines;    // one per call: its recap line
  Goal goal;
  std::optional<std::string> reason;      // why the newest of them stopped
  bool person_stopped = false;            // the person cancelled the newest of them
};

// The trailing run of unfinished turns (cancelled, incomplete or out of
// steps) of the conversation, newest at most 20, skipping a turn still being
// written (index not below turn_count); none when the newest counted turn
// finished. Calls are looked up in the conversation's work context (its
// execution scope once the store confirms it). Store failures are errors.
[[nodiscard]] std::expected<std::optional<UnfinishedWork>, RuntimeError> unfinished_work(store::Store& store,
                                                                                       const SessionRecord& record);
// The same for a conversation as just opened from the store: when the newest
// turn it carries is its newest counted turn and that turn finished, none,
// without reading the stored turns again.
[[nodiscard]] std::expected<std::optional<UnfinishedWork>, RuntimeError> unfinished_work(
    store::Store& store, const ConversationState& opened);

// The goal a turn served, with the messages the person added while it ran.
Goal turn_goal(const Turn& turn);

// Adds a message the person sent to the goal: trimmed, cut to 500
// characters; at most 8 kept, the dropped ones counted in `earlier`. A blank
// message adds nothing.
void goal_add_follow_up(Goal& goal, std::string_view message);

// The note for the model about the unfinished turns: why they stopped, the
// lines the adapters give about that work (their extras for its work keys,
// adapter by adapter), and the last calls (as many as the context budget
// allows, 5 to 20) each with its state word.
std::string interrupted_turn_note(const UnfinishedWork& work,
                                  const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                  std::uint64_t budget_tokens);

// The mutating calls that were running or that the process stop cut short:
// their effect is uncertain.
std::vector<Invocation> uncertain_calls(const UnfinishedWork& work);

}  // namespace qiv::runtime::harness
