/*
 * Sends one staged draft in three stages: match the request to the draft, press return on a
 * worker, then look at the app again and settle the hazard. The worker and the caller share an
 * atomic marker. While it is unset, a failure is an ordinary tool error; once it is set, the same
 * failure becomes an unconfirmed send. The status lock is held during submission and again while
 * settling, but not during the look in between, so the hazard and epoch are checked again
 * afterwards.
 */
#include "qiv/computer/send.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "qiv/computer/elements.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/wait.hpp"

namespace qiv::computer {

namespace {

// The app has this long to show the message before the single look that follows. Nothing polls
// after it, so a slower app ends as unconfirmed.
constexpr auto kVerifyDelay = std::chrono::milliseconds(500);

// Everything the worker needs, held by value or shared pointer, so it borrows nothing from the
// call that started it.
struct Submission {
  std::shared_ptr<ComputerState> state;
  std::shared_ptr<ComputerBackEnd> back_end;
  std::shared_ptr<std::atomic<bool>> marked;
  StagedDraft draft;
  std::string owner;
  std::string app;
  std::string effect_id;
  std::stop_token stop;
};

// Holds the status lock from its first step to its last, so nothing that
// checks or changes the hazard runs between the proof and the key press.
std::expected<void, std::string> submit_staged_draft(const Submission& s) {
  // The checks run from cheap memory tests to a fresh window read, and each returns before the
  // marker is set, so computer_send can report these refusals as plain failures.
  ComputerState& state = *s.state;
  auto status = state.status_lock().acquire(s.stop);
  if (!status) return std::unexpected(std::string("the Computer stopped before the message was sent"));
  if (auto valid = state.draft_still_valid(s.draft); !valid) return std::unexpected(valid.error());
  // take_back moves the epoch without waiting for the status lock, so holding that lock does not
  // keep the epoch still.
  if (state.epoch() != s.draft.epoch || s.back_end->access_problem()) {
    return std::unexpected(std::string("the Computer stopped before the message was sent"));
  }
  if (!state.holder_test(s.owner)) return std::unexpected(std::string(kTakenBack));
  if (auto front = bring_to_front(*s.back_end, s.app, s.stop); !front) return std::unexpected(front.error());
  auto read = s.back_end->read_window(s.app);
  if (!read) return std::unexpected(read.error());

  const auto& provider = state.settings().evidence_provider;
  if (!provider) return std::unexpected(std::string("this app has no message evidence provider"));
  // The provider is given the conversation and composer identifiers from staging, so it looks for
  // that same place again. An error and an empty answer are separate cases, and both refuse the
  // send.
  auto evidence = provider->evidence(
      *read, s.draft.recipient, s.draft.text,
      EvidenceExpectation{s.draft.evidence.conversation_identifier, s.draft.evidence.composer_identifier});
  if (!evidence) return std::unexpected(evidence.error());
  if (!*evidence) return std::unexpected(std::string("the conversation can no longer be proved"));
  const MessageEvidence& now = **evidence;
  const MessageEvidence& staged = s.draft.evidence;
  // Focus is tested along with identity because return acts on whatever has the focus. The text
  // must be equal, not merely contained: a draft of "see you" with "see you!" in the composer is
  // refused.
  if (now.window_identifier != staged.window_identifier ||
      now.conversation_identifier != staged.conversation_identifier ||
      now.composer_identifier != staged.composer_identifier || !now.composer_focused ||
      now.composer_text != s.draft.text) {
    return std::unexpected(std::string("the conversation or draft changed, so nothing was sent"));
  }

  auto hazard = state.hazard_read();
  if (!hazard) return std::unexpected(hazard.error());
  if (!*hazard) return std::unexpected(std::string("the draft safety record is missing"));
  // Copying the hazard keeps its other fields. Once the effect id is stored, draft_still_valid
  // fails for this draft, so a second call cannot submit it again.
  Hazard submitted = **hazard;
  submitted.kind = HazardKind::submitted_unconfirmed;
  submitted.effect_id = s.effect_id;
  // Durable before the marker, and the marker before the key press: whoever
  // finds the marker set knows the file already says a message may have gone.
  if (auto recorded = state.hazard_record(submitted); !recorded) return std::unexpected(recorded.error());
  s.marked->store(true);
  if (state.hooks().send_marked) state.hooks().send_marked();
  // A failed press still returns with the marker set, so the caller reports it as unconfirmed and
  // not as a message that was never sent.
  if (auto pressed = s.back_end->press_named_key("return", now.window_identifier); !pressed) {
    return std::unexpected(pressed.error());
  }
  state.own_input_record();
  return {};
}

// Some outgoing text shows more often than before the send.
bool new_outgoing(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::map<std::string_view, long> seen;
  for (const auto& text : before) ++seen[text];
  std::map<std::string_view, long> now;
  for (const auto& text : after) {
    if (++now[text] > seen[text]) return true;
  }
  return false;
}

}  // namespace

// Takes the state's lock itself, so a caller must not hold it; holding the status lock is fine, as
// computer_send does on its later paths.
ToolOutput computer_send_unconfirmed(const ComputerCaller& caller, std::string_view app, std::string_view recipient,
                                     std::string_view effect_id, std::optional<Frame> target,
                                     std::optional<std::string> reason) {
  {
    auto fields = caller.state->lock();
    // If the hazard now carries another effect id or none, the staged draft may be a newer one, so
    // it stays.
    if (fields->hazard && fields->hazard->effect_id == effect_id) fields->staged_draft.reset();
  }
  caller.state->activity_record(std::string(app), std::string(kSendAction), ActivityPhase::submitted_unconfirmed,
                                target);
  ExternalEffect effect{std::string(effect_id), ExternalEffectState::unconfirmed, false,
                        fmt::format("The message may have sent, but QIV could not confirm it. Check {}. QIV will not retry.", app)};
  Json result = Json::object();
  result["status"] = "submitted_unconfirmed";
  result["effect_id"] = std::string(effect_id);
  result["effect"] = effect.to_json_value();
  result["app"] = std::string(app);
  result["recipient"] = std::string(recipient);
  result["detail"] = reason ? Json(*reason) : Json();
  return ToolOutput::of(std::move(result)).with_effect(std::move(effect));
}

std::expected<ToolOutput, ToolError> computer_send(const ComputerCaller& caller, std::string_view app,
                                                   const Json& input) {
  ComputerState& state = *caller.state;
  auto recipient = message_argument(kSendAction, input, "recipient");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto text = message_argument(kSendAction, input, "text");
  if (!text) return std::unexpected(std::move(text.error()));

  std::optional<StagedDraft> staged;
  {
    // The draft is copied out so the state's lock is not held during the back-end work. The worker
    // validates the copy against the live state by its sequence number.
    auto fields = state.lock();
    staged = fields->staged_draft;
  }
  if (!staged) return std::unexpected(ToolError::bad_input(std::string(kSendAction), "draft the message first"));
  if (staged->owner != caller.owner || !name_matches(staged->app, app) || staged->recipient != *recipient ||
      staged->text != *text) {
    return std::unexpected(ToolError::bad_input(std::string(kSendAction),
                                                "the app, recipient and text must exactly match the staged draft"));
  }

  // Process 4242 on its first send gives "message-4242-1". The number is used up even when the
  // worker then refuses the send.
  const std::string effect_id = fmt::format("message-{}-{}", ::getpid(), state.send_number());
  auto wanted = std::make_shared<StillWanted>();
  auto marked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ComputerBackEnd> back_end = state.back_end()->scoped(state.epoch_counter(), staged->epoch, wanted);
  if (!back_end) back_end = state.back_end();

  // Shared with the worker, like the marker, so both stay valid if this call returns before the
  // worker does. The result is read only when the run succeeded; after a failed run only the
  // atomic marker is consulted.
  auto submitted = std::make_shared<std::optional<std::expected<void, std::string>>>();
  auto ran = run_on_worker(state, wanted, caller.stop,
                           [submitted, s = Submission{caller.state, back_end, marked, *staged, caller.owner,
                                                      std::string(app), effect_id, wanted->stop_token()}] {
                             *submitted = submit_staged_draft(s);
                           });
  const auto staged_target = staged->evidence.composer_frame;
  if (!ran) {
    if (marked->load()) {
      return computer_send_unconfirmed(caller, app, *recipient, effect_id, staged_target,
                                       "the computer stopped answering during submission");
    }
    return tool_failure(std::string(kNoAnswer) + ran.error());
  }
  if (!**submitted) {
    if (marked->load()) return computer_send_unconfirmed(caller, app, *recipient, effect_id, staged_target, (*submitted)->error());
    return tool_failure((*submitted)->error());
  }

  state.activity_record(std::string(app), std::string(kSendAction), ActivityPhase::verifying, staged_target);
  // The key was pressed: however the caller's stop stands, the outcome is found and told.
  sleep_for(kVerifyDelay, caller.stop);
  auto read = observe(caller, app);
  if (!read) {
    return computer_send_unconfirmed(caller, app, *recipient, effect_id, staged_target,
                                     "QIV could not read the app after submission");
  }
  auto evidence = read_message_evidence(caller, *read, *recipient, *text);
  if (!evidence) {
    return computer_send_unconfirmed(caller, app, *recipient, effect_id, staged_target,
                                     "QIV could not prove the conversation after submission");
  }
  const bool is_new = new_outgoing(staged->outgoing_before, evidence->outgoing);
  const bool composer_empty = evidence->composer_text.empty();

  // Not to be given up: the key was pressed and the record must say what came of it.
  auto status = state.status_lock().acquire(std::stop_token());
  auto hazard = state.hazard_read();
  if (!hazard) return tool_failure(std::move(hazard.error()));
  if (!*hazard || (*hazard)->effect_id != effect_id || state.epoch() != staged->epoch) {
    return computer_send_unconfirmed(caller, app, *recipient, effect_id, evidence->composer_frame,
                                     "the person resolved the message block while verification was pending");
  }
  // Both signs are needed: a new outgoing text with a full composer, or an empty composer with
  // nothing new, does not prove the send.
  if (is_new && composer_empty) {
    // The file is cleared before the staged draft. If the write fails, the hazard in memory keeps
    // its effect id, which still blocks a resend.
    if (auto cleared = state.hazard_record(std::nullopt); !cleared) return tool_failure(std::move(cleared.error()));
    {
      auto fields = state.lock();
      fields->staged_draft.reset();
    }
    state.activity_record(std::string(app), std::string(kSendAction), ActivityPhase::confirmed, evidence->composer_frame);
    ExternalEffect effect{effect_id, ExternalEffectState::confirmed, false, std::nullopt};
    Json result = Json::object();
    result["status"] = "confirmed";
    result["effect_id"] = effect_id;
    result["app"] = std::string(app);
    result["recipient"] = *recipient;
    result["text"] = *text;
    result["effect"] = effect.to_json_value();
    return ToolOutput::of(std::move(result)).with_effect(std::move(effect));
  }
  Hazard kept = **hazard;
  // Text left in the composer is recorded as a draft that is present, yet the copied effect id
  // stays, so draft_still_valid will not accept it for sending.
  kept.kind = composer_empty ? HazardKind::submitted_unconfirmed : HazardKind::draft_present;
  if (auto recorded = state.hazard_record(kept); !recorded) return tool_failure(std::move(recorded.error()));
  {
    auto fields = state.lock();
    fields->staged_draft.reset();
  }
  return computer_send_unconfirmed(caller, app, *recipient, effect_id, evidence->composer_frame, std::nullopt);
}

}  // namespace qiv::computer
