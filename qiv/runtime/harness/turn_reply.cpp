// What happens to a step's reply: its calls run, the person's waiting
// messages are taken in, it is sent back with a fixed re-ask, or it becomes
// the answer. Also what the person sees of its text: streamed as written,
// held back while a change-check reminder is due, withdrawn when a re-ask
// throws it away.
#include <algorithm>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/turn_checks.hpp"
#include "qiv/runtime/harness/turn_state.hpp"

namespace qiv::runtime::harness::detail {
namespace {

constexpr std::string_view kNoteOrAnnouncement = "the reply is a note or announces work; asking again";

}  // namespace

// Keeps text that must not be shown yet, for release_held to emit or a re-ask to drop. Any other
// reply, also one without text, clears what an earlier reply left, so old text is not emitted
// late.
void TurnRun::reply_arrived(const model::ModelReply& reply) {
  if (checks_.hold_reply_text && !reply.text.empty()) {
    checks_.held_reply_text = reply.text;
  } else {
    checks_.held_reply_text.reset();
  }
}

// Does nothing when no text is held, so check_reply can call it on each path that lets the person
// see the reply. The reset is needed because the optional still holds a string after the move.
void TurnRun::release_held() {
  if (!checks_.held_reply_text) return;
  emit(event::TextDelta{std::move(*checks_.held_reply_text)});
  checks_.held_reply_text.reset();
}

// The first restating reply is only remembered and keeps its calls. A later one similar to it
// loses its calls, hence the non-const reference, and returns true; check_reply would then no
// longer give run_calls for it.
bool TurnRun::restatement(model::ModelReply& reply) {
  const ActionInfo info = [this](std::string_view name) {
    CheckedAction a;
    a.meta_tool = harness_is_meta_tool(name);
    if (!a.meta_tool) a.descriptor = descriptor(name);
    return a;
  };
  if (restates_answer(reply.text, reply.tool_calls, p.books.produced_files, info)) {
    if (checks_.restated_answer && texts_similar(reply.text, *checks_.restated_answer)) {
      log::info(kHarnessLog, "the answer was restated beside another check of the same changes; ending the turn",
                {{"calls", std::to_string(reply.tool_calls.size())}});
      reply.tool_calls.clear();
      return true;
    }
    checks_.restated_answer = reply.text;
    return false;
  }
  const bool changes = std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(), [&](const model::ToolCall& c) {
    auto d = harness_is_meta_tool(c.name) ? std::nullopt : descriptor(c.name);
    return d && d->risk == RiskTier::mutate;
  });
  // A new change makes the remembered answer out of date, so the next restatement counts as a
  // first one again.
  if (changes) checks_.restated_answer.reset();
  return false;
}

// The first check that matches decides, so their order matters. Each re-ask is bounded by a flag,
// a counter or the change it was made for, so a model that repeats itself still gets its answer
// accepted.
Res<ReplyVerdict> TurnRun::check_reply(const model::ModelReply& reply) {
  if (!reply.tool_calls.empty()) {
    // A step with calls allows another announcement or short-line re-ask later; reply_nudges is
    // not reset and still caps them at 8.
    checks_.reply_nudged = false;
    checks_.tool_step_seen = true;
    if (!trim_unicode_whitespace(reply.text).empty()) checks_.tool_step_text = true;
    const bool short_reply =
        std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(), [&](const model::ToolCall& c) {
          auto d = harness_is_meta_tool(c.name) ? std::nullopt : descriptor(c.name);
          return d && d->ends_with_short_reply;
        });
    if (short_reply) checks_.short_reply_action_used = true;
    release_held();
    return ReplyVerdict::run_calls;
  }

  auto reask = [&](std::string text) {
    std::vector<ChatMessage> round{ChatMessage::with_text(ChatRole::assistant, reply.text),
                                   user_message(std::move(text))};
    push_round(std::move(round), 0);
    return ReplyVerdict::reasked;
  };
  auto withdraw = [&] {
    if (step_.streamed_text.empty()) return;
    emit(event::TextWithdrawn{std::move(step_.streamed_text)});
    step_.streamed_text.clear();
  };

  // Waiting messages come before the re-asks and before acceptance, so an answer written without
  // them does not end the turn. The reply stays in the round ahead of them.
  if (auto messages = take_steering(); !messages.empty()) {
    release_held();
    std::vector<ChatMessage> round{ChatMessage::with_text(ChatRole::assistant, reply.text)};
    inject_steering(messages, round);
    push_round(std::move(round), 0);
    pace_.idle_steps = 0;
    return ReplyVerdict::steered;
  }

  if (!checks_.tool_text_nudged && writes_tool_call_as_text(reply.text, step_.step_tools.list())) {
    checks_.tool_text_nudged = true;
    release_held();
    log::info(kHarnessLog, "the model wrote a tool call as text; asking again");
    return reask(std::string(kToolCallAsTextReask));
  }

  if (!checks_.files_claim_nudged) {
    // The folder only clears names the reply gives: it is looked up (a read
    // of the project record) only when there are some.
    std::vector<std::string> names =
        unwritten_names(reply.text, p.books.produced_files, std::nullopt, p.turn_started_file_time);
    if (!names.empty()) {
      if (auto folder = p.turn_engine->project_workspace(project_))
        names = unwritten_names(reply.text, p.books.produced_files, *folder, p.turn_started_file_time);
    }
    if (!names.empty()) {
      // Set only when names remain after the folder lookup, so a claim the folder clears does not
      // use up the one re-ask.
      checks_.files_claim_nudged = true;
      checks_.held_reply_text.reset();
      withdraw();
      std::string listed;
      for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
      log::info(kHarnessLog, "the answer names files no call wrote; asking again", {{"files", "[" + listed + "]"}});
      return reask(files_claim_reask(names, p.books.produced_files));
    }
  }

  const bool announces = announces_work(reply.text);
  if (!checks_.reply_nudged && checks_.reply_nudges < 8 && !step_.step_tools.list().empty()) {
    if (announces) {
      ++checks_.reply_nudges;
      checks_.reply_nudged = true;
      release_held();
      log::info(kHarnessLog, kNoteOrAnnouncement);
      return reask(std::string(kAnnouncesWorkReask));
    }
    // A one-line reply is in doubt when an earlier step wrote text beside its calls, or when
    // nothing was called yet on work that is not trivial. So "Done." is considered after a call
    // with "Let me look.", but not after a call without text.
    const bool considered = !gate_.call_refused && !checks_.short_reply_action_used &&
                            (checks_.tool_step_text || (setup_.short_reply_check && !checks_.tool_step_seen && !p.trivial));
    if (considered && is_one_short_line(reply.text)) {
      ++checks_.reply_nudges;
      checks_.reply_nudged = true;
      checks_.held_reply_text.reset();
      withdraw();
      log::info(kHarnessLog, kNoteOrAnnouncement);
      return reask(std::string(kOneShortLineReask));
    }
  }

  // One reminder for each change: the next reply passes even if the change is still unchecked,
  // while a later change is asked about again. Held text was never emitted, so nothing is
  // withdrawn.
  if (change_unchecked() && checks_.change_reminded != p.books.last_checkable_change) {
    checks_.change_reminded = p.books.last_checkable_change;
    log::info(kHarnessLog, "the answer follows a change nobody checked; asking");
    checks_.held_reply_text.reset();
    return reask(std::string(kUncheckedChangeReask));
  }

  release_held();
  p.answer = std::string(trim_unicode_whitespace(reply.text));
  p.answer_accepted = true;
  return ReplyVerdict::accepted;
}

}  // namespace qiv::runtime::harness::detail
