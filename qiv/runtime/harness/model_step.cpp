/*
 * Runs one model call to its end: pick the client for the role, check that it may serve this
 * execution, then attempt the request in a loop until it succeeds, fails for good or is stopped.
 * Each pass verifies memory, streams through a sink and sorts the result. The retry count, start
 * time and first failure time live outside the loop and span attempts, while streamed text and
 * first-token time start afresh with each one. Stop checks surround the request, so a stop takes
 * precedence over whatever the client returned.
 */
#include "qiv/runtime/harness/model_step.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/metrics.hpp"

namespace qiv::runtime::harness {
namespace {

using Instant = qiv::Clock::Instant;

// Rounds down to whole milliseconds, so 1999999 ns gives 1. Zero and negative spans give 0, which
// keeps a negative count from turning into a huge unsigned value.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void emit(const ModelCallInput& in, HarnessEvent event) {
  if (in.events && *in.events) (*in.events)(std::move(event));
}

}  // namespace

ModelCallOutcome call_model(const ModelCallInput& in, std::stop_token stop) {
  const model::SharedClient client =
      model_role_uses_strong_client(in.role) ? in.strong_client : in.fast_client;
  if (!client) return RuntimeError::not_allowed("no model client serves the role " + std::string(model_role_name(in.role)));
  // Without an execution the question is never asked. With one, the caller's check replaces the
  // client's own answer when it is set.
  const bool enforces = !in.has_execution || (in.enforces_permissions ? in.enforces_permissions(*client)
                                                                       : client_enforces_permissions(*client));
  if (!enforces) {
    return RuntimeError::not_allowed(std::string(kCannotEnforcePermissions));
  }

  const std::string role = std::string(model_role_name(in.role));
  // The clock pointer is dereferenced unchecked, so it must not be null.
  const qiv::Clock& clock = *in.clock;
  const Instant started = clock.now();
  std::uint32_t retries = 0;
  std::optional<Instant> first_failure;
  auto stopped = [&] { return in.signals.stop_requested() || stop.stop_requested(); };

  for (;;) {
    // Verified inside the loop because memory may change during a retry pause. A mismatch ends the
    // call without consulting the retry policy.
    if (in.memory_check) {
      if (auto checked = in.memory_check->verify(); !checked) return std::move(checked).error();
    }
    if (stopped()) return ModelCallCancelled{};

    // One attempt. The client calls the sink on this thread, in reply order;
    // a piece that arrives after the turn was stopped is dropped unseen.
    const Instant attempt_started = clock.now();
    std::optional<std::uint64_t> first_token_ms;
    std::string streamed;
    const model::TextSink sink = [&](std::string_view piece) {
      if (stopped()) return;
      // Timed before the stream check, so the figure exists even when pieces are not forwarded. It
      // counts from this attempt's start and leaves out earlier failures and pauses.
      if (!first_token_ms) first_token_ms = whole_ms(clock.now() - attempt_started);
      if (!in.stream) return;
      // Kept so that a failed attempt's text can be withdrawn or handed over. With streaming off
      // it stays empty and no withdrawal is sent.
      streamed.append(piece);
      emit(in, event::TextDelta{std::string(piece)});
    };
    LinkedStop linked{in.signals.cancel_token(), in.signals.interrupt_token(), stop};
    model::ReplyResult result = client->ask_streamed(in.system, in.messages, in.tools, sink, linked.token());
    // Comes before the result is looked at: a reply that finished just as the turn was stopped is
    // neither booked nor announced, and an error caused by the stop is not retried.
    if (stopped()) return ModelCallCancelled{};

    if (result) {
      const std::string spec = client->spec();
      const model::Usage& usage = result->usage;
      if (in.metrics) count_model_call(*in.metrics, in.role, spec, usage);
      // Covers the whole call, including failed attempts and pauses, unlike the first-token time.
      const std::uint64_t elapsed = whole_ms(clock.now() - started);
      log::debug(kHarnessLog, "model call",
                 {{"role", role},
                  {"model", spec},
                  {"prompt", std::to_string(usage.prompt_tokens)},
                  {"cached", std::to_string(usage.cached_tokens)},
                  {"completion", std::to_string(usage.completion_tokens)},
                  {"ms", std::to_string(elapsed)},
                  {"ttft_ms", first_token_ms ? std::to_string(*first_token_ms) : std::string()},
                  {"retries", std::to_string(retries)}});
      emit(in, event::ModelCall{role, spec, usage, elapsed, first_token_ms, retries});
      return std::move(*result);
    }

    const model::ModelError& error = result.error();
    // Without a place for the text, a malformed reply falls through to the retry policy like other
    // errors.
    if (error.kind == model::ModelErrorKind::Malformed && in.unusable_text) {
      // The event takes a copy because the same text is moved to the caller on the next line;
      // swapping the two would withdraw an emptied string.
      if (!streamed.empty()) emit(in, event::TextWithdrawn{streamed});
      *in.unusable_text = std::move(streamed);
      log::warn(kHarnessLog, "the model's reply could not be used", {{"role", role}, {"error", error.message}});
      return model_error_to_turn_error(error);
    }

    // Set once, so later failures measure the time since the first one; at the first failure
    // itself the span is close to zero.
    if (!first_failure) first_failure = clock.now();
    const auto since_first = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - *first_failure);
    if (!should_retry_model_call(in.retry_policy, error, retries, since_first)) {
      log::warn(kHarnessLog, "model call failed",
                {{"role", role}, {"retries", std::to_string(retries)}, {"error", error.message}});
      return model_error_to_turn_error(error);
    }

    if (!streamed.empty()) emit(in, event::TextWithdrawn{std::move(streamed)});
    // The delay is computed with the count of retries already made, so the first pause uses 0. The
    // increment follows, and the log and event then report that same retry as number 1.
    const std::chrono::nanoseconds pause = model_retry_delay(in.retry_policy, retries, error);
    ++retries;
    if (in.metrics) ++in.metrics->provider_retries;
    const std::uint64_t delay_ms = whole_ms(pause);
    log::warn(kHarnessLog, "model call failed; retrying",
              {{"role", role},
               {"attempt", std::to_string(retries)},
               {"delay_ms", std::to_string(delay_ms)},
               {"error", error.message}});
    emit(in, event::Retry{role, retries, delay_ms, error.message, false});
    // A false result means the pause was cut short by a stop, and the call ends without another
    // attempt.
    if (!until_cancelled(in.signals, stop, [&](std::stop_token t) { return clock.sleep_for(pause, t); })) {
      return ModelCallCancelled{};
    }
  }
}

}  // namespace qiv::runtime::harness
