/*
 * Turns the records of one work item into the JSON object the page shows. build_work_view gathers
 * the open questions first, because the state depends on whether there are any, and the reason and
 * label then follow from the state. Result text, error, outputs and the cancel and retry offers
 * are each worked out from the same bundle, independently of the state. Nothing is kept between
 * calls, and the bundle is not changed.
 */
#include "qiv/ui/views/work_view.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/ui/views/approval_text.hpp"

namespace qiv::ui {

namespace {

using orchestrate::GeneralWorkState;
using orchestrate::RunPhase;
using orchestrate::TaskRecord;
using orchestrate::TaskState;
using S = WorkViewState;

// Indexed by the numeric value of WorkViewState, so the order must match the enum: waiting is 2
// and gives "Waiting". A new state needs an entry here and in the enum's names.
constexpr std::array<std::string_view, 8> kLabels = {"Needs your attention", "In progress", "Waiting", "Completed",
                                                     "Resolved", "Could not finish", "Cancelled", "Interrupted"};

// States in which a task has not ended. Such a task can still ask a question, keeps the item from
// settling and is offered for cancelling.
bool open(TaskState state) {
  return state == TaskState::pending || state == TaskState::queued || state == TaskState::running ||
         state == TaskState::waiting || state == TaskState::suspended;
}

template <typename Range, typename Pred>
bool any(const Range& range, Pred pred) {
  return std::ranges::any_of(range, pred);
}

// Gives the three sources of questions one shape of seven keys. The id is passed as Json because
// its form differs: a task's question id, an approval's number, or an object for a run.
Json question(Json id, const std::optional<std::string>& task, const Json& request, std::string title,
              std::string detail, const std::vector<Choice>& choices, const std::vector<orchestrate::ArtifactRef>& files) {
  Json out = Json::object();
  out["files"] = rec::write_value(files);
  out["request"] = request;
  out["id"] = std::move(id);
  out["task"] = task ? Json(*task) : Json(nullptr);
  out["title"] = std::move(title);
  out["detail"] = std::move(detail);
  out["choices"] = rec::write_value(choices);
  return out;
}

Json run_question(const orchestrate::Run& run, const orchestrate::RunQuestion& asked) {
  // The reference carries the digest along with both ids, so an answer can name the exact question
  // that was shown.
  Json ref{{"run", run.id}, {"question", asked.id}, {"digest", asked.digest}};
  return question(std::move(ref), std::nullopt, asked.action ? rec::write_value(*asked.action) : Json(nullptr),
                  asked.title, asked.detail, run_question_choices(), asked.files);
}

// Collects what the person can answer now, in a fixed order: tasks, then host approvals, then the
// run.
Json questions_of(const WorkBundle& bundle, const std::vector<PendingApprovalEntry>& approvals) {
  Json out = Json::array();
  for (const TaskRecord& task : bundle.tasks) {
    // A question left on an ended task, or one already answered, is no longer shown.
    if (!open(task.state) || !task.question || task.question->answer) continue;
    const auto& request = task.question->request;
    out.push_back(question(task.question->id, task.id, rec::write_value(request), approval_heading(request),
                           request.summary, approval_choices(request), {}));
  }
  for (const PendingApprovalEntry& approval : approvals) {
    // An approval belongs here when its session is the item's conversation. One that names a task
    // is skipped, since tasks bring their own questions in the loop above.
    if (approval.session != bundle.item.conversation || approval.request.task) continue;
    out.push_back(question(approval.id, std::nullopt, rec::write_value(approval.request), approval.title,
                           approval.line, approval_choices(approval.request), {}));
  }
  const auto& run = bundle.run;
  // Once a cancel is requested the run's questions disappear, even while its phase is still
  // waiting_approval.
  if (run && run->phase == RunPhase::waiting_approval && !run->cancel_requested) {
    // The same question can sit on a step and in the run's own map. The ids seen so far keep it to
    // one entry, and the step's copy wins because steps are read first.
    std::set<std::string> asked;
    for (const auto& step : run->steps) {
      if (step.phase != orchestrate::StepPhase::waiting_approval || !step.question) continue;
      if (asked.insert(step.question->id).second) out.push_back(run_question(*run, *step.question));
    }
    for (const auto& [id, q] : run->questions) {
      if (!q.decision && asked.insert(q.id).second) out.push_back(run_question(*run, q));
    }
  }
  return out;
}

bool inside_run(const TaskRecord& task) { return task.run.has_value(); }

// Later finish first; a task with a finish time before one without; equal
// times to the later-created task.
bool finished_later(const TaskRecord& a, const TaskRecord& b) {
  if (a.finished_ms.has_value() != b.finished_ms.has_value()) return a.finished_ms.has_value();
  if (a.finished_ms != b.finished_ms) return *a.finished_ms > *b.finished_ms;
  // With >= the first argument also wins a full tie, so a scan that passes the newer candidate
  // first keeps the later of two equal tasks. That makes this unfit as a sort comparator, which
  // must be strict.
  return a.created_ms >= b.created_ms;
}

// Reduces the records to one state by precedence. A run that accounts for all the work answers
// through its phase; otherwise open questions and unfinished work come first, then failures, then
// what was delivered or cancelled.
S state_of(const WorkBundle& b, bool has_questions) {
  const bool active = any(b.tasks, [](const auto& t) { return t.state == TaskState::running; }) ||
                      any(b.turns, [](const auto& t) {
                        return t.state == GeneralWorkState::running || t.state == GeneralWorkState::starting;
                      });
  // Running tasks count here too, which does no harm because active is tested before pending.
  const bool pending = any(b.tasks, [](const auto& t) { return open(t.state); }) ||
                       any(b.turns, [](const auto& t) { return t.state == GeneralWorkState::pending; });
  // An unreadable record weighs as much as an unresolved failure. Interrupted failures are kept
  // apart in clean, as they lead to a different state.
  const bool failing = any(b.failures, [](const auto& f) { return !f.resolved && !f.interrupted; }) ||
                       !b.unreadable.empty();
  const bool clean = !any(b.failures, [](const auto& f) { return !f.resolved && f.interrupted; });
  const bool quiet = !active && !pending && !has_questions && !failing;

  // The phase decides alone when the item has no turns and no task outside the run. all_of is true
  // for an empty list, so a run without tasks qualifies as well.
  if (!has_questions && b.run && b.turns.empty() && std::ranges::all_of(b.tasks, inside_run)) {
    switch (b.run->phase) {
      case RunPhase::pending: return S::waiting;
      case RunPhase::running: return S::in_progress;
      case RunPhase::waiting_approval: return S::attention;
      case RunPhase::completed: return S::completed;
      case RunPhase::failed:
        // A failed run stops showing as failed when its recorded failures are all resolved.
        return any(b.failures, [](const auto& f) { return !f.resolved; }) ? S::failed : S::resolved;
      case RunPhase::cancelled: return S::cancelled;
      case RunPhase::interrupted: return S::interrupted;
    }
  }
  // The order matters: a running task beside an unresolved failure gives in_progress, and the
  // failure sets the state only after the work has stopped.
  if (!quiet) {
    if (has_questions) return S::attention;
    if (active) return S::in_progress;
    if (pending) return S::waiting;
    return S::failed;
  }
  // Tested before any delivery, so an unresolved interruption outranks a finished result.
  if (!clean) return S::interrupted;
  // Being done is not enough: a result of two spaces with no outputs delivers nothing and falls
  // through to the later checks. Turns are held to the same rule below.
  const bool task_delivered = any(b.tasks, [](const auto& t) {
    return t.state == TaskState::done && ((t.result && !trim_unicode_whitespace(*t.result).empty()) || !t.outputs.empty());
  });
  if (task_delivered) return S::completed;
  if (any(b.turns, [](const auto& t) {
        return t.state == GeneralWorkState::completed && t.result &&
               ((t.result->answer && !trim_unicode_whitespace(*t.result->answer).empty()) || !t.result->outputs.empty());
      })) {
    return S::completed;
  }
  if (any(b.tasks, [](const auto& t) { return t.state == TaskState::cancelled; }) ||
      any(b.turns, [](const auto& t) { return t.state == GeneralWorkState::cancelled; })) {
    return S::cancelled;
  }
  // Unresolved failures have already returned above, so what matters here is that the list is not
  // empty; all_of would also accept an empty one.
  if (!b.failures.empty() && std::ranges::all_of(b.failures, [](const auto& f) { return f.resolved; })) {
    return S::resolved;
  }
  if (any(b.turns, [](const auto& t) { return t.state == GeneralWorkState::deleted; })) return S::failed;
  // The fallback for an item with nothing recorded yet, and for one whose work ended without
  // delivering anything.
  return S::waiting;
}

// Explains two states and leaves the others null. Among waiting items a suspended task is named
// first, then one held back by an earlier step; a lone queued task gives "Waiting to start".
Json reason_of(const WorkBundle& b, S state) {
  if (state == S::interrupted) return "Open the conversation to continue";
  if (state != S::waiting) return nullptr;
  if (any(b.tasks, [](const auto& t) { return t.state == TaskState::suspended; })) return "Paused";
  if (any(b.tasks, [](const auto& t) { return t.state == TaskState::pending || t.state == TaskState::waiting; })) {
    return "Waiting for an earlier step";
  }
  return "Waiting to start";
}

// The run's origin settles the answer when there is a run. A task's schedule is looked at when
// there is none.
std::string origin_of(const WorkBundle& b) {
  if (b.run) {
    if (std::holds_alternative<orchestrate::ScheduleOrigin>(b.run->origin)) return "schedule";
    if (std::holds_alternative<orchestrate::WebhookOrigin>(b.run->origin)) return "webhook";
    return "manual";
  }
  return any(b.tasks, [](const auto& t) { return t.schedule.has_value(); }) ? "schedule" : "manual";
}

// Lists each artifact id once, at its first appearance, going through tasks, then turns, then the
// run. Two tasks giving a1 and then a1, a2 yield a1, a2.
Json outputs_of(const WorkBundle& b) {
  std::vector<orchestrate::ArtifactRef> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<orchestrate::ArtifactRef>& refs) {
    for (const auto& ref : refs) {
      if (seen.insert(ref.id).second) out.push_back(ref);
    }
  };
  for (const auto& task : b.tasks) add(task.outputs);
  for (const auto& turn : b.turns) {
    if (turn.result) add(turn.result->outputs);
  }
  if (b.run) add(b.run->output.files);
  return rec::write_value(out);
}

}  // namespace

std::string_view work_state_label(WorkViewState state) { return kLabels[static_cast<std::size_t>(state)]; }

std::optional<std::string> work_item_result_text(const WorkBundle& b) {
  // True for a run without tasks too, so its output text is used directly when there are no turns.
  const bool tasks_in_run = b.run && std::ranges::all_of(b.tasks, inside_run);
  if (b.turns.empty() && tasks_in_run && !b.run->output.text.empty()) return b.run->output.text;
  const TaskRecord* task = nullptr;
  for (const TaskRecord& t : b.tasks) {
    // With a run present, its tasks' results are steps towards the run's output and do not compete
    // as the item's result.
    if (!t.result || (b.run && inside_run(t))) continue;
    if (!task || finished_later(t, *task)) task = &t;
  }
  const GeneralTurnRecord* turn = nullptr;
  for (const GeneralTurnRecord& t : b.turns) {
    if (!t.result || !t.result->answer) continue;
    // A turn without a time counts as 0, and >= lets the later one in the list win a tie.
    if (!turn || t.result->at_ms.value_or(0) >= turn->result->at_ms.value_or(0)) turn = &t;
  }
  if (turn) {
    const auto turn_at = turn->result->at_ms;
    // A turn beats a task when it has a time and the task has none or an earlier one: turn 20
    // beats task 10, while 10 against 10 stays with the task. Without a task any answered turn
    // wins.
    const bool turn_wins = !task || (turn_at && (!task->finished_ms || *task->finished_ms < *turn_at));
    if (turn_wins) return turn->result->answer;
  }
  if (task) return task->result;
  return std::nullopt;
}

Json build_work_view(const WorkBundle& b, const std::vector<PendingApprovalEntry>& approvals) {
  const Json questions = questions_of(b, approvals);
  const S state = state_of(b, !questions.empty());
  const auto result = work_item_result_text(b);

  Json error = nullptr;
  // Searches from the back, so the last unresolved failure in the list supplies the error. It is
  // shown even while other work goes on.
  const auto last_unresolved = std::ranges::find_if(b.failures.rbegin(), b.failures.rend(),
                                                    [](const auto& f) { return !f.resolved; });
  if (last_unresolved != b.failures.rend()) {
    error = clip_line(last_unresolved->error, kWorkErrorChars);
  } else if (!b.unreadable.empty()) {
    error = "Some work records are unavailable";
  } else if (any(b.turns, [](const auto& t) { return t.state == GeneralWorkState::deleted; })) {
    error = "The conversation was deleted";
  }

  Json tasks = Json::array();
  Json cancel_tasks = Json::array();
  for (const auto& task : b.tasks) {
    tasks.push_back(task.id);
    if (open(task.state)) cancel_tasks.push_back(task.id);
  }
  Json retry = nullptr;
  // Offers the last failed or cancelled task in the list. Tasks inside a run are passed over, and
  // so is one that already has a result.
  for (auto it = b.tasks.rbegin(); it != b.tasks.rend(); ++it) {
    if ((it->state == TaskState::failed || it->state == TaskState::cancelled) && !inside_run(*it) && !it->result) {
      retry = it->id;
      break;
    }
  }
  // A pending turn is not in flight. A run, by contrast, counts from its pending phase onwards.
  const bool turn_in_flight = any(b.turns, [](const auto& t) {
    return t.state == GeneralWorkState::starting || t.state == GeneralWorkState::running;
  });
  const bool run_in_flight = b.run && (b.run->phase == RunPhase::pending || b.run->phase == RunPhase::running ||
                                       b.run->phase == RunPhase::waiting_approval);

  // Keys appear in the order they are set here, and a test compares that order and the printed
  // text, so moving a line changes the output.
  Json out = Json::object();
  out["delivery_error"] = rec::write_value(b.delivery_error);
  // Falls back to the run named by the item when the bundle holds no run record.
  out["run"] = b.run ? Json(b.run->id) : rec::write_value(b.item.run);
  out["id"] = b.item.id;
  out["project"] = b.item.project;
  out["title"] = b.item.title;
  out["target"] = rec::write_value(b.target);
  out["start_receipt"] = rec::write_value(b.start_receipt);
  out["conversation"] = rec::write_value(b.item.conversation);
  out["conversation_missing"] = b.conversation_missing;
  // Taken from the item's own task list, so it is present even when that task's record is not in
  // the bundle.
  out["root_task"] = b.item.tasks.empty() ? Json(nullptr) : Json(b.item.tasks.front());
  out["tasks"] = std::move(tasks);
  out["state"] = rec::write_value(state);
  out["status"] = work_state_label(state);
  out["reason"] = reason_of(b, state);
  out["questions"] = questions;
  out["summary"] = result ? Json(clip_line(*result, kWorkSummaryChars)) : Json(nullptr);
  out["error"] = std::move(error);
  out["failures"] = rec::write_value(b.failures);
  out["outputs"] = outputs_of(b);
  out["origin"] = origin_of(b);
  // A run can change after the item was last written, so the later of the two times is used.
  out["updated_ms"] = std::max(b.item.updated_ms, b.run ? b.run->updated_ms : 0);
  out["cancel_tasks"] = std::move(cancel_tasks);
  out["cancel_conversation"] = turn_in_flight || run_in_flight;
  out["retry_task"] = std::move(retry);
  return out;
}

}  // namespace qiv::ui
