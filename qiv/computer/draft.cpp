#include "qiv/computer/draft.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qiv/computer/elements.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer {

namespace {

constexpr std::string_view kNeedsAttention = "a previous message draft still needs attention";

std::unexpected<ToolError> bad(std::string text) {
  return std::unexpected(ToolError::bad_input(std::string(kDraftAction), std::move(text)));
}

std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::expected<std::string, ToolError> message_argument(std::string_view action, const Json& input,
                                                       std::string_view key) {
  const std::string k(key);
  if (input.is_object() && input.contains(k) && input[k].is_string()) {
    const std::string_view trimmed = trim_unicode_whitespace(input[k].get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(ToolError::bad_input(std::string(action), fmt::format("`{}` cannot be empty", key)));
}

std::expected<MessageEvidence, ToolError> read_message_evidence(const ComputerCaller& caller, const Observation& read,
                                                                std::string_view recipient, std::string_view text) {
  const auto& provider = caller.state->settings().evidence_provider;
  if (!provider) return bad("this app has no message evidence provider");
  auto evidence = provider->evidence(read, recipient, text, std::nullopt);
  if (!evidence) return tool_failure(std::move(evidence.error()));
  if (!*evidence) {
    return bad(fmt::format("{} does not expose enough evidence to prove the conversation and message", read.app));
  }
  return std::move(**evidence);
}

std::expected<ToolOutput, ToolError> computer_draft(const ComputerCaller& caller, std::string_view app,
                                                    const Json& input) {
  ComputerState& state = *caller.state;
  // 1. The call gate refused the call while a hazard was recorded; one may have come since.
  {
    auto hazard = state.hazard_read();
    if (!hazard) return tool_failure(std::move(hazard.error()));
    if (*hazard) return tool_failure(std::string(kNeedsAttention) + "; resolve it before drafting another");
  }
  // 2.
  auto recipient = message_argument(kDraftAction, input, "recipient");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto text = message_argument(kDraftAction, input, "text");
  if (!text) return std::unexpected(std::move(text.error()));

  // 3, 4.
  auto opened = guarded_call<std::monostate>(caller, [app = std::string(app)](ComputerBackEnd& back_end, std::stop_token)
                                                 -> std::expected<std::monostate, std::string> {
    if (auto done = back_end.open_app(app); !done) return std::unexpected(done.error());
    return std::monostate{};
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto first = observe(caller, app);
  if (!first) return std::unexpected(std::move(first.error()));

  // 5.
  auto conversation = observation_element_resolve(kDraftAction, *first, "conversation_ref", "conversation_name", input);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  auto composer = observation_element_resolve(kDraftAction, *first, "composer_ref", "composer_name", input);
  if (!composer) return std::unexpected(std::move(composer.error()));

  // 6, 7.
  auto before = read_message_evidence(caller, *first, *recipient, *text);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!element_matches_identifier(conversation->first, before->conversation_identifier) ||
      !element_matches_identifier(composer->first, before->composer_identifier) || !before->composer_focused) {
    return bad("the observed conversation and focused composer no longer match; look again");
  }
  if (!before->composer_text.empty()) {
    return bad("the composer already contains text; clear it yourself before QIV drafts a message");
  }

  // 8.
  const std::uint64_t epoch = state.epoch();
  const std::uint64_t sequence = state.draft_number();
  auto mac = state.recipient_mac_compute(*recipient);
  if (!mac) return tool_failure(std::move(mac.error()));
  Hazard hazard{HazardKind::draft_present, first->app,         before->window_identifier,
                before->conversation_identifier, before->composer_identifier, std::move(*mac), seconds_now(),
                std::nullopt};

  // 9. The hazard is on disk before the staged draft exists and before any text is typed.
  {
    auto status = state.status_lock().acquire(caller.stop);
    if (!status) return tool_failure(std::string(kNoAnswer) + std::string(kCallStopped));
    if (state.epoch() != epoch || !state.holder_test(caller.owner) || !state.on()) return tool_failure(std::string(kTakenBack));
    auto current = state.hazard_read();
    if (!current) return tool_failure(std::move(current.error()));
    if (*current) return tool_failure(std::string(kNeedsAttention));
    if (auto recorded = state.hazard_record(hazard); !recorded) return tool_failure(std::move(recorded.error()));
    state.activity_record(std::string(app), std::string(kDraftAction), ActivityPhase::acting, before->composer_frame);
    {
      auto fields = state.lock();
      fields->staged_draft = StagedDraft{*before, caller.owner, first->app, *recipient, *text,
                                         before->outgoing, sequence, epoch};
    }
    if (state.hooks().draft_staged) state.hooks().draft_staged();
  }

  // 10, 11.
  auto placed = guarded_call<std::monostate>(
      caller, [handle = composer->second, text = *text, app = std::string(app)](
                  ComputerBackEnd& back_end, std::stop_token) -> std::expected<std::monostate, std::string> {
        if (auto done = handle->set_text(text, back_end, app); !done) return std::unexpected(done.error());
        return std::monostate{};
      });
  if (!placed) return std::unexpected(std::move(placed.error()));
  state.own_input_record();

  // 12, 13.
  auto second = observe(caller, app);
  if (!second) return std::unexpected(std::move(second.error()));
  auto after = read_message_evidence(caller, *second, *recipient, *text);
  if (!after) return std::unexpected(std::move(after.error()));
  if (after->window_identifier != before->window_identifier ||
      after->conversation_identifier != before->conversation_identifier ||
      after->composer_identifier != before->composer_identifier || after->composer_text != *text) {
    return tool_failure(
        "the draft was placed but QIV could not prove it in the same conversation; clear it in the app, then choose "
        "Check again");
  }

  // 14. Only the draft this call staged is confirmed.
  {
    auto status = state.status_lock().acquire(caller.stop);
    if (!status) return tool_failure(std::string(kNoAnswer) + std::string(kCallStopped));
    auto fields = state.lock();
    if (!fields->staged_draft || fields->staged_draft->sequence != sequence) return tool_failure(std::string(kTakenBack));
    if (auto valid = state.draft_still_valid(*fields, *fields->staged_draft); !valid) return tool_failure(std::move(valid.error()));
    fields->staged_draft->evidence = *after;
  }

  // 15, 16.
  state.activity_record(std::string(app), std::string(kDraftAction), ActivityPhase::hazardous, after->composer_frame);
  Json target;
  if (after->composer_frame) {
    auto written = rec::try_write_value(*after->composer_frame);
    if (!written) return tool_failure("could not encode the composer's frame: " + written.error().message);
    target = std::move(*written);
  }
  Json result = Json::object();
  result["status"] = "drafted";
  result["app"] = second->app;
  result["recipient"] = *recipient;
  result["text"] = *text;
  result["target"] = std::move(target);
  return ToolOutput::of(std::move(result));
}

std::expected<void, ToolError> clear_staged_draft(const ComputerCaller& caller, const StagedDraft& draft,
                                                  ElementHandleRef composer, std::string_view app) {
  // The guard of the call is the first check: wanted, epoch, on and holder.
  auto state = caller.state;
  auto cleared = guarded_call<std::monostate>(
      caller, [state, draft, composer = std::move(composer), app = std::string(app)](
                  ComputerBackEnd& back_end, std::stop_token stop) -> std::expected<std::monostate, std::string> {
        auto status = state->status_lock().acquire(stop);
        if (!status) return std::unexpected(std::string(kCanceledBeforeDispatch));
        if (auto valid = state->draft_still_valid(draft); !valid) return std::unexpected(valid.error());
        if (auto done = composer->set_text("", back_end, app); !done) return std::unexpected(done.error());
        return std::monostate{};
      });
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

}  // namespace qiv::computer
