// chat.send: a device's message into a work item's conversation (a work
// submission admitted to the item's target), an agent's conversation (a new
// task, or a steering message into the task running there) or a host chat
// (the chat's next turn). What a run has done is kept in the record's
// "effect", so that running the change again finds it:
//
//   host chat   {"turnIndex": n}
//   new task    {"task", "conversation"}
//   steering    {"steered", "conversation"}
//   work item   {"workReceipt", "conversation"}
#include <thread>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/ops/task_handoff.hpp"
#include "qiv/orchestrate/ops/task_submission.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/state/agent_threads.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/devices/mutations/mutation_ops.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/resources/work_arms.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {
namespace {

constexpr int kTurnReads = 100;
constexpr std::chrono::milliseconds kTurnReadGap{10};

MutationOutcome sent() { return {"completed", "Sent"}; }
MutationOutcome still_accepted() { return {"accepted", "Accepted"}; }
MutationOutcome nothing_changed() { return {"no_longer_applicable", "Nothing changed"}; }

std::string body_of(const MutationRequest& request) {
  const auto it = request.input.is_object() ? request.input.find("body") : request.input.end();
  return it != request.input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* effect_of(const Json& record) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find("effect");
  return it != record.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::uint64_t> effect_turn_index(const Json& record) {
  const Json* effect = effect_of(record);
  if (!effect) return std::nullopt;
  const auto it = effect->find("turnIndex");
  if (it == effect->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

void sleep_for(const MutationServices& services, std::chrono::milliseconds gap) {
  if (services.sleep) {
    services.sleep(gap);
  } else {
    std::this_thread::sleep_for(gap);
  }
}

std::expected<void, MutationRefusal> set_effect(const MutationRun& run, Json effect) {
  run.record["effect"] = std::move(effect);
  return store_mutation_record(run);
}

// ---- host chat ----

std::expected<bool, MutationRefusal> recorded(const MutationRun& run, std::uint64_t index, const std::string& body,
                                              std::optional<std::uint64_t> last) {
  auto turns = store::store_session_turns_recent(run.host.store(), run.request.target, last);
  if (!turns) return std::unexpected(mutation_unavailable(turns.error().full_text()));
  return turn_recorded(*turns, index, body);
}

OperationResult chat_route(const MutationRun& run) {
  const std::string body = body_of(run.request);
  const auto written = effect_turn_index(run.record);
  if (written && QIV_TRY(recorded(run, *written, body, std::nullopt))) return sent();

  auto chat_lock = run.host.send_lock().acquire(run.stop);
  if (!chat_lock) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  auto chat = find_chat(run.host, run.request.target, "", true, run.stop);
  if (!chat) {
    // Only a chat that is gone makes the message moot: a stop or a store
    // that failed for a moment leaves it accepted for the device to send
    // again.
    if (chat.error().kind == UiErrorKind::NotFound) return nothing_changed();
    return std::unexpected(mutation_unavailable(chat.error().full_text()));
  }
  if ((*chat)->is_turn_running()) return still_accepted();
  {
    auto held = (*chat)->lock_session(run.stop);
    if (!held) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
    if (!held->session().first_model()) return std::unexpected(mutation_refusal(MutationRefusalKind::model_unavailable));
  }
  auto stored = store::store_session_get(run.host.store(), run.request.target);
  if (!stored) return std::unexpected(mutation_unavailable(stored.error().full_text()));
  const Json* count = *stored && (*stored)->is_object() && (*stored)->contains("turn_count")
                          ? &(**stored)["turn_count"]
                          : nullptr;
  if (!count || !count->is_number_unsigned()) return std::unexpected(mutation_unavailable("chat has no turn count"));
  const std::uint64_t turn_count = count->get<std::uint64_t>();
  // Another turn took the place written before. Still the same place,
  // neither running nor stored: the earlier run's turn never kept the
  // message (a store that failed, a program that stopped), so it begins
  // again there.
  if (written && *written != turn_count) return nothing_changed();
  if (!written) QIV_TRY(set_effect(run, Json{{"turnIndex", turn_count}}));
  auto begun = begin_chat_turn(run.host.shared_from_this(), *chat, TurnInput{body, {}});
  if (!begun) {
    // Another turn took the chat first, and with it the message's place.
    if ((*chat)->is_turn_running()) return nothing_changed();
    return std::unexpected(mutation_unavailable(begun.error().full_text()));
  }
  // A turn the store could not take kept nothing: the change stays
  // accepted and its next run begins the turn again.
  const auto kept = (*begun)->stored->wait(run.stop);
  if (!kept) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  if (*kept) return std::unexpected(mutation_unavailable(**kept));
  for (int read = 0; read < kTurnReads; ++read) {
    if (QIV_TRY(recorded(run, turn_count, body, 1))) return sent();
    sleep_for(run.services, kTurnReadGap);
  }
  return still_accepted();
}

// ---- agent ----

bool no_longer_there(const orchestrate::OrchError& error) {
  return error.kind == orchestrate::OrchErrorKind::UnknownAgent ||
         error.kind == orchestrate::OrchErrorKind::Terminated;
}

OperationResult agent_route(const MutationRun& run, const AgentEntry& entry) {
  auto orch = agent_conversations_for_project(run.host, entry.project.id);
  if (!orch) return std::unexpected(mutation_unavailable(orch.error().full_text()));
  if (entry.agent.state == orchestrate::AgentState::terminated) return nothing_changed();
  const std::string reference = agent_reference(entry.project.id, entry.agent.name);
  const std::string body = body_of(run.request);
  std::optional<std::string> other;
  if (!run.request.target.starts_with("agent:") && entry.agent.session != run.request.target) {
    other = run.request.target;
  }
  orchestrate::TaskSpec spec;
  spec.objective = body;
  const auto refused = [&](const orchestrate::OrchError& error, bool elsewhere) -> OperationResult {
    if (no_longer_there(error)) return nothing_changed();
    if (error.kind == orchestrate::OrchErrorKind::NotAllowed && elsewhere) {
      return MutationOutcome{"refused", "That conversation cannot be written to"};
    }
    return std::unexpected(mutation_unavailable(error.full_text()));
  };
  if (other) {
    auto threads = orchestrate::agent_task_records_view(run.host.store(), entry.project.id, entry.agent.name);
    if (!threads) return std::unexpected(mutation_unavailable(threads.error().full_text()));
    const bool running = std::ranges::any_of(
        *threads, [&](const orchestrate::AgentThread& t) { return t.id == *other && t.running.has_value(); });
    if (running) {
      auto steered = orchestrate::send_agent_message(**orch, orchestrate::CallerIdentity::person(), entry.agent.name,
                                                     *other, body, "");
      if (!steered) return refused(steered.error(), true);
      QIV_TRY(set_effect(run, Json{{"steered", *other}, {"conversation", reference}}));
      return sent();
    }
    spec.thread = *other;
  }
  auto task = orchestrate::submit_task(**orch, entry.agent.name, std::move(spec), run.id, run.stop);
  if (!task) return refused(task.error(), other.has_value());
  QIV_TRY(set_effect(run, Json{{"task", *task}, {"conversation", reference}}));
  return sent();
}

// ---- work item ----

bool task_still_open(orchestrate::TaskState state) {
  using S = orchestrate::TaskState;
  return state == S::pending || state == S::queued || state == S::running || state == S::waiting ||
         state == S::suspended;
}

// The receipt's task, handed on again while it may still run: after a
// restart the orchestrator may hold it no more, and a task already held
// keeps its entry.
OperationResult hand_task_on(const MutationRun& run, orchestrate::Orchestrator& orch,
                             const orchestrate::WorkReceipt& receipt, const std::string& item) {
  auto stored = store::store_record_get(run.host.store(), "orch_task", *receipt.task);
  if (!stored) return std::unexpected(mutation_unavailable(stored.error().full_text()));
  if (!*stored) return std::unexpected(mutation_unavailable("the admitted task is unavailable"));
  auto task = orchestrate::TaskRecord::read_json(**stored);
  if (!task) return std::unexpected(mutation_unavailable(task.error().message));
  if (task->submission != receipt.id || task->conversation != run.request.target || task->item != item) {
    return std::unexpected(mutation_refusal(MutationRefusalKind::counter_conflict));
  }
  if (task_still_open(task->state)) {
    if (auto handed = orchestrate::admit_submission(orch, receipt.id); !handed) {
      return std::unexpected(mutation_unavailable(handed.error().full_text()));
    }
  }
  return sent();
}

OperationResult work_route(const MutationRun& run, const orchestrate::ConversationWork& work) {
  orchestrate::Orchestrator& orch = *work.orchestrator;
  auto conversation = store::store_session_get(run.host.store(), run.request.target);
  if (!conversation || !*conversation) {
    return std::unexpected(mutation_unavailable(conversation ? "the conversation is gone"
                                                             : conversation.error().full_text()));
  }
  auto record = rec::read<SessionRecord>(**conversation);
  if (!record || !record->work_item) return std::unexpected(mutation_unavailable("the conversation's work is unavailable"));
  const std::string request = "native:" + run.id;
  // Found before admitting: once this change's receipt is the
  // conversation's latest, admitting again would continue it and no longer
  // read as the same request.
  auto found = orchestrate::submission_receipt_for(orch, orchestrate::kManualOrigin, request);
  if (!found) return std::unexpected(mutation_unavailable(found.error().full_text()));
  std::optional<orchestrate::WorkReceipt> admitted = std::move(*found);
  if (!admitted) {
    orchestrate::WorkSubmission submission;
    submission.target = work.target;
    submission.spec.objective = body_of(run.request);
    submission.spec.item = record->work_item;
    submission.origin = std::string(orchestrate::kManualOrigin);
    submission.request = request;
    // Continuing the conversation's latest receipt keeps the message in
    // this conversation instead of opening another for the item.
    submission.receipt = work.receipt.id;
    auto made = orchestrate::admit_work_submission(orch, std::move(submission), run.stop);
    if (!made) {
      if (no_longer_there(made.error()) || made.error().kind == orchestrate::OrchErrorKind::NotAllowed) {
        return nothing_changed();
      }
      return std::unexpected(mutation_unavailable(made.error().full_text()));
    }
    if (!*made) return still_accepted();
    admitted = std::move(*made);
  }
  const orchestrate::WorkReceipt& receipt = *admitted;
  if (receipt.conversation != run.request.target || receipt.project != record->project ||
      receipt.work != *record->work_item) {
    return std::unexpected(mutation_refusal(MutationRefusalKind::counter_conflict));
  }
  QIV_TRY(set_effect(run, Json{{"workReceipt", receipt.id}, {"conversation", receipt.conversation}}));
  if (receipt.task) return hand_task_on(run, orch, receipt, *record->work_item);
  // General's message: its turn begins here unless it began already or the
  // chat is busy with another turn, which takes the message up after it.
  auto started = start_general_work(run.host, orch, receipt, run.stop);
  if (!started) return std::unexpected(mutation_unavailable(started.error().full_text()));
  return sent();
}

}  // namespace

bool turn_recorded(const std::vector<Json>& turns, std::uint64_t index, std::string_view text) {
  return std::ranges::any_of(turns, [&](const Json& turn) {
    return turn.is_object() && turn.value("index", Json()) == index && turn.value("input", Json()) == text;
  });
}

OperationResult client_chat_send(const MutationRun& run) {
  auto work = host_conversation_work(run.host, run.request.target);
  if (!work) return std::unexpected(mutation_unavailable(work.error().full_text()));
  if (*work) return work_route(run, **work);
  auto agent = agent_for_conversation(run.host, run.request.target);
  if (!agent) {
    if (agent.error().kind == UiErrorKind::NotFound) return nothing_changed();
    return std::unexpected(mutation_unavailable(agent.error().full_text()));
  }
  if (*agent) return agent_route(run, **agent);
  return chat_route(run);
}

}  // namespace qiv::ui
