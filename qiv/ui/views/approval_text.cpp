/*
 * Turns an approval request into the words a person reads and the buttons they can press. Both
 * functions test the request's fields from the top and return at the first match, so the order of
 * the tests is part of the behaviour. The choices first ask whether a schedule's timing is
 * refused, then go from the special kinds of request to the plain one with four buttons. Nothing
 * is kept between calls except the fixed pair of run buttons.
 */
#include "qiv/ui/views/approval_text.hpp"

#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"
#include "qiv/orchestrate/schedules/timing_check.hpp"

namespace qiv::ui {

std::string approval_heading(const runtime::ApprovalRequest& request) {
  if (request.cut_short) return "This was cut short and may already have happened. Do it again?";
  const std::string who = request.agent.value_or("QIV");
  if (request.action == "acquire_capability") return who + " needs this to finish:";
  return who + " wants to" + (request.class_ == "computer" ? " use your computer" : "") + ":";
}

namespace {

// Why a schedule call cannot run whatever the person allows: its timing
// fails the schedules' own check.
std::optional<std::string> schedule_timing_refusal(const runtime::ApprovalRequest& request) {
  // No refusal means the usual buttons apply. That is also the answer for another action, for
  // input that is not an object and for input that names no timing.
  if (request.action != orchestrate::kScheduleAction || !request.input.is_object()) return std::nullopt;
  const auto when = orchestrate::schedule_input_timing(request.input, std::nullopt);
  if (!when) return std::nullopt;
  auto checked = orchestrate::schedule_timing_check(unix_now_ms)(*when);
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

}  // namespace

std::vector<Choice> approval_choices(const runtime::ApprovalRequest& request) {
  using D = runtime::ApprovalDecision;
  // Tested before everything else, since the later branches all offer some way to allow. A
  // schedule with `every_minutes` 2 gets Deny alone, with "every_minutes must be at least 5" as
  // its hint.
  if (auto refusal = schedule_timing_refusal(request)) return {{"Deny", D::deny, std::move(refusal)}};
  if (request.action == "acquire_capability") {
    const auto words = split_unicode_whitespace(request.preview);
    // The first word of the preview becomes the button: "Gmail (read)" gives "Gmail". A blank
    // preview, or a first word with a parenthesis in it such as "(beta)", gives "Connect".
    std::string first = words.empty() || words.front().find('(') != std::string_view::npos ? std::string("Connect")
                                                                                           : std::string(words.front());
    return {{std::move(first), D::allow_once, std::nullopt}, {"Not now", D::deny, std::nullopt}};
  }
  if (request.cut_short) return {{"Skip", D::deny, std::nullopt}, {"Do it again", D::allow_once, std::nullopt}};
  if (request.class_ == "computer") return {{"Allow", D::allow_once, std::nullopt}, {"Deny", D::deny, std::nullopt}};
  if (request.ask_each_time) return {{"Allow once", D::allow_once, std::nullopt}, {"Deny", D::deny, std::nullopt}};
  // "process.start" has 13 characters, so a first colon at index 13 means the class is exactly
  // that word and then a command. "process.starter:x" has its colon at 15 and gets the general
  // buttons below.
  if (request.class_.starts_with("process.start") && request.class_.find(':') == 13) {
    return {{"Allow once", D::allow_once, std::nullopt},
            {"Allow this command for this session", D::allow_session, std::nullopt},
            {"Always allow this command", D::allow_always, std::nullopt},
            {"Deny", D::deny, std::nullopt}};
  }
  return {{"Allow once", D::allow_once, std::nullopt},
          {"Allow for this session", D::allow_session, "don't ask again for `" + request.class_ + "`"},
          {"Always in this project", D::allow_always, "until you remove it in /grants"},
          {"Deny", D::deny, std::nullopt}};
}

const std::vector<Choice>& run_question_choices() {
  // Static, because callers get a reference that has to stay valid after the return.
  static const std::vector<Choice> kApproveOrDeny = {{"Approve", runtime::ApprovalDecision::allow_once, std::nullopt},
                                                     {"Deny", runtime::ApprovalDecision::deny, std::nullopt}};
  return kApproveOrDeny;
}

}  // namespace qiv::ui
