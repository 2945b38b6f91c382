// Changes of one task or one agent at a time (OrchTasks and OrchAgents), and
// the helpers they compute with.

#include "qiv/orchestrate/state/changes.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

// ---- Helpers ----

std::string waiting_note_text(std::span<const std::string> targets) {
  // The answer target may stand anywhere in the list and still comes first in the note. Targets
  // t1, the answer target and t2 give "your answer; tasks t1, t2"; t1 alone gives "tasks t1"; an
  // empty list gives an empty note.
  bool answer = false;
  std::string tasks;
  for (const auto& target : targets) {
    if (target == kAnswerTarget) {
      answer = true;
      continue;
    }
    tasks += tasks.empty() ? "tasks " : ", ";
    tasks += target;
  }
  std::string note = answer ? "your answer" : "";
  if (!tasks.empty()) {
    if (!note.empty()) note += "; ";
    note += tasks;
  }
  return note;
}

// The newline marks where the action ends: without it, action "a" with input 12 and action "a1"
// with input 2 would hash the same text. The key is the first 32 hex digits, 128 bits of the
// digest, and two requests share it when their action and printed input are the same.
std::string decision_key(std::string_view action, const Json& input) {
  Blake3 hasher;
  hasher.update(action);
  hasher.update("\n");
  hasher.update(print_json(input));
  return hasher.finish_hex().substr(0, 32);
}

// Adding a task twice keeps one entry. The current task is the front of the list, not the
// newcomer: with t1 running, adding t2 gives t1, t2 and leaves t1 current. The list holds at least
// this task by then, so front() is valid.
void add_running_task(AgentRecord& agent, std::string_view task) {
  if (std::find(agent.running.begin(), agent.running.end(), task) == agent.running.end()) {
    agent.running.emplace_back(task);
  }
  agent.current_task = agent.running.front();
}

// ---- Task changes ----

std::optional<TaskRecord> OrchTasks::set_running(std::string_view id) {
  // Leaves attempts and started_ms alone; begin_run is what counts a new attempt.
  return change(id, [](TaskRecord& task) {
    task.state = TaskState::running;
    task.waiting_on.reset();
    task.waits_turn = false;
  });
}

std::optional<TaskRecord> OrchTasks::set_waiting(std::string_view id, std::span<const std::string> targets) {
  // The note is built before the change begins. The lambda is mutable so it can move its captured
  // note into the record, which makes it good for a single call.
  return change(id, [note = waiting_note_text(targets)](TaskRecord& task) mutable {
    task.state = TaskState::waiting;
    task.waiting_on = std::move(note);
    task.waits_turn = false;
  });
}

std::optional<TaskRecord> OrchTasks::set_note(std::string_view id, std::span<const std::string> targets) {
  // The state stays as it is, which is the difference from set_waiting. An empty target list
  // stores an empty note rather than clearing waiting_on.
  return change(id, [note = waiting_note_text(targets)](TaskRecord& task) mutable {
    task.waiting_on = std::move(note);
    task.waits_turn = false;
  });
}

std::optional<TaskRecord> OrchTasks::set_suspended(std::string_view id) {
  return change(id, [](TaskRecord& task) {
    task.state = TaskState::suspended;
    task.question.reset();
  });
}

std::optional<TaskRecord> OrchTasks::set_retry_at(std::string_view id, std::uint64_t at_ms) {
  return change(id, [at_ms](TaskRecord& task) { task.retry_at_ms = at_ms; });
}

std::optional<TaskRecord> OrchTasks::clear_retry_at(std::string_view id) {
  return change(id, [](TaskRecord& task) { task.retry_at_ms.reset(); });
}

std::optional<TaskRecord> OrchTasks::clear_decision_carry(std::string_view id) {
  // The decisions themselves stay in the record; just their carry flag is dropped.
  return change(id, [](TaskRecord& task) {
    for (auto& decision : task.decisions) decision.carry = false;
  });
}

std::optional<TaskRecord> OrchTasks::set_continues(std::string_view id, std::string text) {
  return change(id, [&text](TaskRecord& task) { task.continues = std::move(text); });
}

std::optional<TaskRecord> OrchTasks::add_run_ms(std::string_view id, std::uint64_t ms) {
  return change(id, [ms](TaskRecord& task) { task.run_ms += ms; });
}

std::optional<TaskRecord> OrchTasks::book_turn(std::string_view id, std::chrono::steady_clock::time_point start,
                                                       std::optional<std::uint64_t> cost_micro_usd) {
  // Measured before change is called, so time spent on the change itself is not booked. Parts of a
  // millisecond are cut off: 1999.7 ms books 1999. The floor of zero keeps the later cast to
  // unsigned from wrapping.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return change(id, [ms, cost_micro_usd](TaskRecord& task) {
    task.run_ms += static_cast<std::uint64_t>(ms);
    if (cost_micro_usd) task.usage.cost_micro_usd += *cost_micro_usd;
  });
}

std::optional<TaskRecord> OrchTasks::begin_run(std::string_view id, RunFacts facts) {
  const auto now = orch_.now_ms();
  return change(id, [&facts, now](TaskRecord& task) {
    task.state = TaskState::running;
    task.waiting_on.reset();
    task.waits_turn = false;
    // record_decision stamps its decisions with this count, so it has to be raised before the run
    // records any.
    task.attempts += 1;
    // Set by the first run and kept by later ones, so a retried task still tells when it first
    // started.
    if (!task.started_ms) task.started_ms = now;
    // The process is recorded with its start time: its id alone could
    // belong to another process by the time anyone asks.
    task.pid = current_process_id();
    task.pid_start = current_process_start();
    task.model = std::move(facts.model);
    task.brief_tokens = facts.brief_tokens;
    // Without rules in the facts the record keeps those of an earlier run, while model and
    // brief_tokens are overwritten each time.
    if (facts.rules) {
      task.rules = std::move(facts.rules->applied);
      task.rules_held_back = facts.rules->held_back;
    }
  });
}

void OrchTasks::record_decision(std::string_view id, const ApprovalRequest& request,
                                        ApprovalDecision decision) {
  // Such a request leaves no entry, so no earlier decision can be found under its key.
  if (request.ask_each_time) return;
  const auto key = decision_key(request.action, request.input);
  change(id, [&key, decision](TaskRecord& task) {
    // Dropping the old entry first keeps one decision per key, the latest, at the end of the list.
    // A carry flag on the old entry goes with it.
    std::erase_if(task.decisions, [&key](const Decision& d) { return d.key == key; });
    task.decisions.push_back(Decision{key, decision, task.attempts, false});
  });
}

void OrchTasks::mark_reported(std::string_view recipient, const TaskRecord& task) {
  // Both checks read the caller's copy of the task, while the flag is set on the stored record
  // found by its id. A recipient other than report_to, or a task in another state than done or
  // failed, changes nothing.
  if (!task.report_to || *task.report_to != recipient) return;
  if (task.state != TaskState::done && task.state != TaskState::failed) return;
  change(task.id, [](TaskRecord& stored) { stored.reported = true; });
}

std::optional<TaskRecord> OrchTasks::owner_set_work(std::string_view owner,
                                                            std::span<const std::string> work_ids,
                                                            std::string new_work) {
  std::optional<std::string> chosen;
  // Moves one task at most, the first match in list order. With work ids w1 and w2 and one owner,
  // a done t1 on w1 is passed over, a running t2 on w2 is taken, and a running t3 on w1 keeps its
  // work.
  for (const auto& task : list()) {
    if (!task.work || std::find(work_ids.begin(), work_ids.end(), *task.work) == work_ids.end()) continue;
    if (task.owner == owner && is_unfinished(task.state)) {
      chosen = task.id;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  // The task may have changed or gone since the list was taken.
  return change(*chosen, [&new_work](TaskRecord& task) { task.work = std::move(new_work); });
}

// ---- Agent changes ----

std::optional<AgentRecord> OrchAgents::task_started(std::string_view agent, std::string_view task,
                                                            std::optional<std::string> session) {
  const auto now = orch_.now_ms();
  return change(agent, [&](AgentRecord& record) {
    add_running_task(record, task);
    // Without a session the agent keeps the one it had.
    if (session) record.session = std::move(*session);
    record.updated_ms = now;
  });
}

std::optional<AgentRecord> OrchAgents::task_ended(std::string_view agent, std::string_view task,
                                                          TaskState end) {
  const auto now = orch_.now_ms();
  return change(agent, [&](AgentRecord& record) {
    // Call this once per end: the counters below rise even if the task was no longer in the list.
    // When t1 ends out of t1, t2, the current task becomes t2; ends other than failed and done
    // count in neither total.
    std::erase(record.running, task);
    if (record.running.empty()) {
      record.current_task.reset();
    } else {
      record.current_task = record.running.front();
    }
    if (end == TaskState::failed) record.tasks_failed += 1;
    if (end == TaskState::done) record.tasks_done += 1;
    record.updated_ms = now;
  });
}

std::optional<AgentRecord> OrchAgents::push_inbox(std::string_view agent, MailParts mail) {
  const auto now = orch_.now_ms();
  return change(agent, [&](AgentRecord& record) {
    record.inbox.push_back(Mail{.from = std::move(mail.from),
                                .text = std::move(mail.text),
                                .context = {},
                                .task = std::move(mail.task),
                                .at_ms = now,
                                .thread = std::move(mail.thread),
                                .result = mail.result});
    record.updated_ms = now;
  });
}

std::optional<AgentRecord> OrchAgents::touch(std::string_view agent) {
  const auto now = orch_.now_ms();
  return change(agent, [now](AgentRecord& record) { record.updated_ms = now; });
}

void OrchAgents::update_state(std::string_view agent, AgentState new_state) {
  const auto now = orch_.now_ms();
  std::optional<AgentCopy> copy;
  {
    auto s = orch_.state();
    auto it = s->agents.find(agent);
    if (it == s->agents.end()) return;
    auto& entry = it->second;
    // Stopping here keeps a repeated state from being stored, published or announced again.
    if (entry.record.state == new_state) return;
    entry.record.state = new_state;
    entry.record.updated_ms = now;
    // Published while the lock is held, so watchers get the states in the order the record took
    // them. The store write and the event wait until the lock is released.
    entry.state_watch->publish(new_state);
    copy = entry.changed();
  }
  orch_.agents().persist(*copy);
  orch_.events().emit(ev::AgentState{std::string(agent), new_state});
}

void OrchAgents::recompute_state(std::string_view agent, bool lift) {
  std::optional<AgentState> next;
  {
    auto s = orch_.state();
    auto it = s->agents.find(agent);
    if (it == s->agents.end()) return;
    const auto current = it->second.record.state;
    if (current == AgentState::terminated || (current == AgentState::suspended && !lift)) return;
    std::size_t live = 0;
    std::size_t waiting = 0;
    // Ids whose task is gone, or is in none of the four states below, are skipped, so a leftover
    // entry does not keep the agent from going idle.
    for (const auto& id : it->second.record.running) {
      auto task = s->tasks.find(id);
      if (task == s->tasks.end()) continue;
      const auto st = task->second.record.state;
      if (st != TaskState::pending && st != TaskState::queued && st != TaskState::running && st != TaskState::waiting) {
        continue;
      }
      ++live;
      if (st == TaskState::waiting) ++waiting;
    }
    // Zero live tasks must be tested first, since waiting == live also holds for 0 and 0. Two
    // waiting tasks give waiting; one waiting and one queued give running.
    next = live == 0 ? AgentState::idle : waiting == live ? AgentState::waiting : AgentState::running;
  }
  // update_state takes the state lock itself, so the block above has to let go of it first.
  update_state(agent, *next);
}

void OrchAgents::steering_to_inbox(std::string_view task, std::string_view agent,
                                   const std::shared_ptr<runtime::harness::SteerQueue>& queue,
                                   const std::optional<std::string>& thread) {
  std::optional<AgentCopy> copy;
  {
    // In one holding of the lock: once the queue is gone from the task
    // nothing can steer the turn, so every message reached the turn or
    // lands in the inbox.
    auto s = orch_.state();
    // Comes before the checks below, so steering ends even when the agent is unknown or there is
    // no queue, and before take(), so nothing can be added through the task after the queue is
    // emptied.
    if (auto it = s->tasks.find(task); it != s->tasks.end()) it->second.steering.reset();
    auto a = s->agents.find(agent);
    if (a == s->agents.end() || !queue) return;
    const auto now = orch_.now_ms();
    auto left = queue->take();
    if (left.empty()) return;
    for (auto& m : left) {
      a->second.record.inbox.push_back(Mail{.from = "?",
                                            .text = std::move(m.text),
                                            .context = std::move(m.context),
                                            .task = std::nullopt,
                                            .at_ms = now,
                                            .thread = thread,
                                            .result = false});
    }
    // One copy after the loop carries all the messages, so they reach the store in a single write.
    copy = a->second.changed();
  }
  orch_.agents().persist(*copy);
}

}  // namespace qiv::orchestrate
