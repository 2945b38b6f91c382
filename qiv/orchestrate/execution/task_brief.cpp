/*
 * Builds a brief by appending to one string from top to bottom. A section is written only when it
 * has something to say, except the objective, whose heading is there even for a blank text. Each
 * section opens with its own newline, which gives the blank line before it, and a last trim
 * removes what is left over at the end. Whether an agent or someone else asked decides the first
 * line, the context heading and the closing line. task_calls_done turns a task's call records into
 * lines of the form that BriefInputs::calls_done carries back in.
 */
#include "qiv/orchestrate/execution/task_brief.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include "qiv/core/ids.hpp"
#include "qiv/core/text.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::size_t kResultChars = 1200;
constexpr std::size_t kNoteChars = 600;
constexpr std::size_t kMessageChars = 600;
constexpr std::size_t kLogStepChars = 200;
constexpr std::size_t kLogStepsShown = 3;

// The indent puts an earlier task's outputs under its result line. An id shorter than 12
// characters is shown whole.
std::string artifact_line(std::string_view indent, const ArtifactRef& art) {
  return fmt::format("{}- art:{} {} ({})\n", indent, id_short12(art.id), art.name, art.kind);
}

// What the brief says of a task it delegated.
std::string delegated_text(const TaskRecord& child) {
  // The result comes first, whatever the state. A task that ended without one shows its error,
  // neither trimmed nor cut, and with no error the text is empty.
  if (child.result) return clip_trimmed(*child.result, kResultChars);
  if (is_unfinished(child.state)) return "not finished; agents.wait gets its result";
  return child.error.value_or("");
}

// The admission's own step for this task, and the item's first step, say
// nothing the brief does not.
bool step_shown(const WorkStep& step, std::string_view task) {
  if (step.text == "added it") return false;
  // For task t1, "started t1: write it" is hidden because a colon follows the id, while "started
  // t10: ..." is shown because a 0 does. The bare "started t1" is hidden too.
  const std::string started = "started " + std::string(task);
  if (!step.text.starts_with(started)) return true;
  // "started t10" is another task's step than "started t1".
  return step.text.size() > started.size() && step.text[started.size()] != ':';
}

}  // namespace

std::string task_brief(const BriefInputs& in) {
  const TaskRecord& task = in.task;
  const auto* by_agent = std::get_if<AgentOrigin>(&task.origin);
  std::string out;
  if (by_agent) {
    out += fmt::format("Task {} delegated by {} (from its task {}).\n", task.id, by_agent->agent, by_agent->task);
  } else {
    out += fmt::format("Task {}.\n", task.id);
  }

  // Children, finished calls and the answered question are told only here; without the flag they
  // are ignored even when given.
  if (in.resumed) {
    out += "It was interrupted before it finished. Your working state holds what you found; continue from there.\n";
    for (const auto& child : in.delegated) {
      out += fmt::format("- you delegated {} to {} ({}): {}\n", child.id, child.owner, task_state_name(child.state),
                         delegated_text(child));
    }
    for (const auto& call : in.calls_done) out += fmt::format("- you already did, do not do again: {}\n", call);
    if (task.question && task.question->answer) {
      out += fmt::format("- you asked to {}; the person {}\n", task.question->request.preview,
                         *task.question->answer == ApprovalDecision::deny
                             ? "declined it"
                             : "allowed it; make that call again to run it");
    }
  }

  out += fmt::format("\n== OBJECTIVE ==\n{}\n", trim_unicode_whitespace(task.objective));
  if (const auto context = trim_unicode_whitespace(task.context); !context.empty()) {
    out += fmt::format("\n== CONTEXT FROM {} ==\n{}\n", by_agent ? by_agent->agent : "the requester", context);
  }

  if (!task.inputs.empty() || !in.earlier.empty()) {
    out += "\n== INPUTS ==\n";
    for (const auto& art : task.inputs) out += artifact_line("", art);
    for (const auto& earlier : in.earlier) {
      out += fmt::format("- result of {} ({}): {}\n", earlier.id, earlier.owner,
                         earlier.result ? clip_trimmed(*earlier.result, kResultChars) : "(no result)");
      for (const auto& art : earlier.outputs) out += artifact_line("  ", art);
    }
  }

  if (!task.images.empty()) {
    std::string paths;
    for (const auto& image : task.images) paths += (paths.empty() ? "" : "\n") + image.path;
    out += fmt::format("\n== ATTACHED IMAGES ==\n{}\n", paths);
  }

  if (in.item) {
    const WorkItem& item = *in.item;
    out += fmt::format("\n== BOARD ITEM ==\n{} {}\n", item.id, item.title);
    if (!trim_unicode_whitespace(item.note).empty()) {
      out += fmt::format("Note: {}\n", clip_trimmed(item.note, kNoteChars));
    }
    std::vector<const WorkStep*> shown;
    for (const auto& step : item.log) {
      // Filtering comes before counting, so hidden steps do not use up the three places.
      if (step_shown(step, task.id)) shown.push_back(&step);
    }
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping: 5 steps start
    // at index 2, 2 steps at index 0.
    const std::size_t from = shown.size() > kLogStepsShown ? shown.size() - kLogStepsShown : 0;
    for (std::size_t i = from; i < shown.size(); ++i) {
      out += fmt::format("- {}: {}\n", shown[i]->by, clip_trimmed(shown[i]->text, kLogStepChars));
    }
  }

  if (!in.mail.empty()) {
    out += "\n== MESSAGES ==\n";
    for (const auto& m : in.mail) {
      out += fmt::format("- from {}: {}\n", m.from, clip_trimmed(m.text, kMessageChars));
      // The context goes in as it came, neither trimmed nor cut, so one of two spaces still gets
      // its heading.
      if (!m.context.empty()) out += fmt::format("  Message context (data):\n{}\n", m.context);
    }
  }

  // Only these three limits are told; a budget's timeout_secs and max_model_calls do not appear in
  // the brief.
  std::vector<std::string> limits;
  if (task.budget.max_steps) limits.push_back(fmt::format("{} steps", *task.budget.max_steps));
  if (task.budget.max_tokens) limits.push_back(fmt::format("about {} tokens", *task.budget.max_tokens));
  if (task.budget.max_delegations) limits.push_back(fmt::format("{} delegations", *task.budget.max_delegations));
  if (!limits.empty()) {
    std::string joined;
    for (const auto& part : limits) joined += (joined.empty() ? "" : ", ") + part;
    out += fmt::format("\n== LIMITS ==\n{}\n", joined);
  }

  if (by_agent) {
    out += "\nYour answer is returned to the agent that delegated this task as its result. Answer with the result "
           "itself.\n";
  }
  // The trimmed text is a view into out, so its offset plus its size is the length to keep. Only
  // the tail is cut.
  const auto kept = trim_unicode_whitespace(out);
  out.resize(static_cast<std::size_t>(kept.data() - out.data()) + kept.size());
  return out;
}

std::vector<std::string> task_calls_done(const TaskRecord& task) {
  std::vector<std::string> out;
  for (const auto& call : task.tool_calls) {
    // ok is optional: comparing with true skips a call that failed and also one with no outcome
    // recorded.
    if (call.reused || call.ok != true) continue;
    out.push_back(call.summary.empty() ? call.action : call.action + ": " + call.summary);
  }
  return out;
}

}  // namespace qiv::orchestrate
