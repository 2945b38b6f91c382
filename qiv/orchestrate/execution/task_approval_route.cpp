#include "qiv/orchestrate/execution/task_approval_route.hpp"

#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

constexpr std::string_view kProgramChange = "program.change";

// The task parked on the person's answer. A wait its caller abandons (the
// turn was stopped or paused) is left all the same: "@answer" leaves the
// waiting list and the slot's count comes down, but no permits are taken
// back, so the task's next wait starts from nothing and its end marks the
// task running again.
class AnswerWait {
 public:
  AnswerWait(Orchestrator& orch, std::string_view task, std::stop_token stop)
      : orch_(orch), task_(task), counted_(begin_task_wait(orch, task_, keys_, std::move(stop))) {}
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;
  ~AnswerWait() {
    if (left_) return;
    std::stop_source abandoned;
    abandoned.request_stop();
    end_task_wait(orch_, task_, keys_, counted_, abandoned.get_token());
  }

  bool counted() const { return counted_; }
  void leave(std::stop_token stop) {
    left_ = true;
    end_task_wait(orch_, task_, keys_, counted_, std::move(stop));
  }

 private:
  Orchestrator& orch_;
  std::string task_;
  const std::vector<std::string> keys_{std::string(kAnswerTarget)};
  bool counted_ = false;
  bool left_ = false;
};

// The person's answer on the host's own card. With only the session's
// grants of the host counting, the host keeps a session grant and a lasting
// one is the turn's to keep, in the project the turn works in: the host's
// grants of its own project are neither read nor written.
std::optional<ApprovalDecision> host_card(runtime::Approvals& host, HostGrants grants, const ApprovalRequest& request,
                                          std::stop_token stop) {
  if (grants == HostGrants::all) return host.decide(request, nullptr, nullptr, std::move(stop));
  if (!host.asker()) return std::nullopt;
  auto answer = host.asker()->ask_person(request, stop);
  if (!answer || stop.stop_requested()) return std::nullopt;
  if (*answer == ApprovalDecision::allow_session) host.save_grant(request, *answer);
  return answer;
}

struct Decided {
  ApprovalDecision decision = ApprovalDecision::deny;
  bool from_host = false;
};

// What the host's own card answered, once it has.
struct HostAnswer {
  std::mutex mutex;
  std::optional<ApprovalDecision> decision;
};

}  // namespace

std::optional<std::string> task_grant_scope(const Orchestrator& orch, const TaskRecord& task) {
  if (!task.execution_scope || *task.execution_scope == orch.project_id()) return std::nullopt;
  return task.execution_scope;
}

TaskApprovalRoute::TaskApprovalRoute(std::shared_ptr<Orchestrator> orch, std::string agent, std::string task,
                                     std::shared_ptr<runtime::Approvals> host, HostGrants grants)
    : orch_(std::move(orch)), agent_(std::move(agent)), task_(std::move(task)), host_(std::move(host)), grants_(grants) {}

std::optional<ApprovalDecision> TaskApprovalRoute::ask_person(const ApprovalRequest& request, std::stop_token stop) {
  if (auto answer = earlier_answer(request)) return answer;
  if (auto carried = carried_decision(request)) return carried;
  if (!request.ask_each_time && host_) {
    if (grants_ == HostGrants::all && host_->find_grant(request.class_)) {
      return host_->decide(request, nullptr, nullptr, std::move(stop));
    }
    if (grants_ == HostGrants::session && host_->session_grant(request.class_)) return ApprovalDecision::allow_session;
  }
  return ask(request, std::move(stop));
}

std::optional<ApprovalDecision> TaskApprovalRoute::earlier_answer(const ApprovalRequest& request) {
  std::optional<ApprovalDecision> answer;
  {
    const auto task = orch_->tasks().get(task_);
    if (!task) return std::nullopt;
    const auto& q = task->question;
    if (q && q->answer && q->request.action == request.action && json_equal(q->request.input, request.input)) {
      answer = q->answer;
    }
  }
  if (!answer) return std::nullopt;
  orch_->tasks().change(task_, [](TaskRecord& t) { t.question.reset(); });
  orch_->tasks().record_decision(task_, request, *answer);
  return answer;
}

std::optional<ApprovalDecision> TaskApprovalRoute::carried_decision(const ApprovalRequest& request) {
  if (request.ask_each_time) return std::nullopt;
  const auto key = decision_key(request.action, request.input);
  std::optional<ApprovalDecision> carried;
  {
    const auto task = orch_->tasks().get(task_);
    if (!task) return std::nullopt;
    for (const auto& d : task->decisions) {
      if (d.carry && d.key == key) {
        carried = d.decision;
        break;
      }
    }
  }
  // Only a refusal, or a decision about the program itself, outlives the
  // attempt it was made for.
  if (carried == ApprovalDecision::deny || (carried && request.action == kProgramChange)) return carried;
  return std::nullopt;
}

std::optional<ApprovalDecision> TaskApprovalRoute::ask(const ApprovalRequest& request, std::stop_token stop) {
  const std::string id = "q-" + new_uuid_v4().substr(0, 8);
  const auto now = orch_->now_ms();
  const auto asked = orch_->tasks().change(task_, [&](TaskRecord& task) {
    task.question = Question{id, request, now, std::nullopt};
    ++task.usage.asked;
  });
  const auto changes = orch_->tasks().change_watch(task_);
  // A task that is gone has nowhere to keep a question: only the host's
  // card can answer.
  if (!asked || !changes) return host_ ? host_card(*host_, grants_, request, std::move(stop)) : std::nullopt;

  AnswerWait wait(*orch_, task_, stop);
  if (!wait.counted()) return std::nullopt;
  orch_->events().emit(ev::Asked{task_, agent_, id, request.preview});

  // The host's card is shown on a thread of its own; whichever answer comes
  // first wins and the card is withdrawn when it lost.
  auto host_answer = std::make_shared<HostAnswer>();
  std::jthread card;
  if (host_) {
    card = std::jthread([host = host_, grants = grants_, request, host_answer, changes](std::stop_token withdrawn) {
      auto decision = host_card(*host, grants, request, withdrawn);
      if (!decision) return;
      {
        std::lock_guard lock(host_answer->mutex);
        host_answer->decision = decision;
      }
      changes->publish(changes->current() + 1);
    });
  }
  std::optional<Decided> decided;
  while (!decided) {
    const auto seen = changes->current();
    {
      std::lock_guard lock(host_answer->mutex);
      if (host_answer->decision) decided = Decided{*host_answer->decision, true};
    }
    if (decided) break;
    if (const auto task = orch_->tasks().get(task_)) {
      const auto& q = task->question;
      if (q && q->id == id && q->answer) decided = Decided{*q->answer, false};
    }
    if (decided) break;
    if (!changes->wait_until(stop, [seen](std::uint64_t v) { return v != seen; })) return std::nullopt;
  }
  if (card.joinable()) {
    card.request_stop();
    card.join();
  }

  orch_->tasks().change_if(task_, [&](TaskRecord& task) {
    if (!task.question || task.question->id != id) return false;
    task.question.reset();
    return true;
  });
  // An answer given to the question was announced where it was given.
  if (decided->from_host) orch_->events().emit(ev::Answered{task_, id, decided->decision});
  wait.leave(stop);
  orch_->tasks().record_decision(task_, request, decided->decision);
  return decided->decision;
}

}  // namespace qiv::orchestrate
