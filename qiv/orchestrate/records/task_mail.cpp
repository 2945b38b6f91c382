/*
 * Decides which mail a task's turn takes from its agent's inbox, and builds the mail that tells of
 * a task's outcome. turn_mail_scope turns the task's fields into a TurnMail, and split_inbox
 * applies that to each mail, so both need the same agent session. The two builders only fill in
 * and return a Mail; queuing it is left to the caller. Both pass their free text through
 * masked_cut.
 */
#include "qiv/orchestrate/records/task_mail.hpp"

#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/core/scrub.hpp"

namespace qiv::orchestrate {
namespace {

// Masked before the cut, so that a cut can never leave the start of a secret
// that the scrubber no longer recognises.
std::string masked_cut(std::string_view text, std::size_t max_chars) {
  return clip_trimmed(qiv::scrub_secrets(text), max_chars);
}

}  // namespace

TurnMail turn_mail_scope(const TaskRecord& task, const std::optional<std::string>& agent_session) {
  if (task.conversation) return TurnMail{.takes_mail = false, .conversation = std::nullopt};
  // Comes before the thread test, so a run's task with thread "th1" still gets no conversation: it
  // takes mail without a thread, and mail for "th1" only if that is the agent's session.
  if (task.run || task.submission) return TurnMail{.takes_mail = true, .conversation = std::nullopt};
  if (!task.thread || task.thread == agent_session) return TurnMail{.takes_mail = true, .conversation = std::nullopt};
  return TurnMail{.takes_mail = true, .conversation = task.thread};
}

InboxSplit split_inbox(std::vector<Mail> inbox, const TurnMail& turn, const std::optional<std::string>& agent_session) {
  InboxSplit split;
  if (!turn.takes_mail) {
    split.kept = std::move(inbox);
    return split;
  }
  for (auto& mail : inbox) {
    // With a conversation only an exact match is taken: for "th1", mail without a thread stays in
    // kept.
    const bool for_turn = turn.conversation
                              ? mail.thread == turn.conversation
                              : (!mail.thread || (agent_session && mail.thread == agent_session));
    (for_turn ? split.for_turn : split.kept).push_back(std::move(mail));
  }
  return split;
}

std::optional<Mail> task_report_mail(const TaskRecord& task, std::optional<std::string> origin_thread,
                                     std::uint64_t at_ms) {
  std::string_view opening;
  std::string_view detail;
  switch (task.state) {
    case TaskState::done:
      opening = "finished: ";
      detail = task.result ? std::string_view(*task.result) : std::string_view{};
      break;
    case TaskState::failed:
      opening = "could not finish: ";
      detail = task.error ? std::string_view(*task.error) : std::string_view{};
      break;
    case TaskState::cancelled:
      opening = "was stopped before it finished: ";
      break;
    default:
      return std::nullopt;
  }
  Mail mail;
  mail.from = task.owner;
  // The opening is added after the cut, so it does not use up the objective's 160 characters.
  mail.text = std::string(opening) + masked_cut(task.objective, kReportObjectiveChars);
  mail.context = masked_cut(detail, kReportContextChars);
  mail.task = task.id;
  mail.at_ms = at_ms;
  mail.thread = std::move(origin_thread);
  mail.result = true;
  return mail;
}

Mail task_notice_mail(const TaskRecord& task, std::optional<std::string> origin_thread, std::uint64_t at_ms) {
  // Goes by which field is set and not by the state: a failed task that still holds a result shows
  // the result, not its error.
  const std::string_view detail = task.result  ? std::string_view(*task.result)
                                  : task.error ? std::string_view(*task.error)
                                               : std::string_view{};
  Mail mail;
  mail.from = task.owner;
  mail.text = "Task " + task.id + " (" + task.owner + ") is " + std::string(task_state_name(task.state)) + ": " +
              masked_cut(detail, kNoticeDetailChars);
  mail.task = task.id;
  mail.at_ms = at_ms;
  mail.thread = std::move(origin_thread);
  return mail;
}

}  // namespace qiv::orchestrate
