// How a task's turn meets its agent's inbox: which mail the turn takes, and
// the mail the orchestrator queues about a task.
//
//   auto turn = turn_mail_scope(task, agent.session);
//   auto split = split_inbox(std::move(agent.inbox), turn, agent.session);
//   agent.inbox = std::move(split.kept);   // split.for_turn goes to the brief
//
// Texts are trimmed and cut by characters with "…" (clip_trimmed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

// The conversation a turn of a task runs on, as far as mail goes.
struct TurnMail {
  bool takes_mail = true;                    // false: the turn takes no mail at all
  std::optional<std::string> conversation;  // none: no particular conversation
};

// A task with its own `conversation` takes no mail. A task of a run or of a
// submission runs in no particular conversation; any other task runs on its
// `thread`, counted as none when it is absent or is the agent's own session.
TurnMail turn_mail_scope(const TaskRecord& task, const std::optional<std::string>& agent_session);

struct InboxSplit {
  std::vector<Mail> for_turn;  // in inbox order
  std::vector<Mail> kept;      // the rest, order unchanged
};

// A mail is for the turn when its thread is the turn's conversation, or when
// the turn has none and the mail's thread is none or the agent's session.
InboxSplit split_inbox(std::vector<Mail> inbox, const TurnMail& turn, const std::optional<std::string>& agent_session);

inline constexpr std::size_t kReportObjectiveChars = 160;
inline constexpr std::size_t kReportContextChars = 8000;
inline constexpr std::size_t kNoticeDetailChars = 600;

// The report of a handed-off task that ended, for the agent that started it:
// from the task's owner, "finished: ", "could not finish: " or "was stopped
// before it finished: " and the objective cut to 160 characters; context the
// result (done) or error (failed) cut to 8000, empty when cancelled; the
// task's id; the starting task's thread; result true. Secrets are masked
// before the texts are cut. None for a task that has not ended.
std::optional<Mail> task_report_mail(const TaskRecord& task, std::optional<std::string> origin_thread,
                                     std::uint64_t at_ms);

// The notice for an agent whose task started `task` and has ended or is gone:
// "Task <id> (<owner>) is <state>: <result, else error, else nothing cut to
// 600>", no context, the task's id, `origin_thread` (none when the starting
// task no longer exists), result false. Secrets are masked as in the report.
Mail task_notice_mail(const TaskRecord& task, std::optional<std::string> origin_thread, std::uint64_t at_ms);

}  // namespace qiv::orchestrate
