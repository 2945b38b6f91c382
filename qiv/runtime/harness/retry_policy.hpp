// When a failed model call is tried again, and after how long.
//
// The policy (model::RetryPolicy: max_retries from QIV_MODEL_RETRIES, the
// offline window from QIV_MODEL_OFFLINE_S, a 0.5 s base and a 30 s cap) is
// rebuilt for every turn. The model-call step asks two questions after each
// failed attempt, in this order, with `attempt` the retries already made
// (0 after the first failure) and `elapsed` the monotonic time since the
// call first failed:
//
//   if (!should_retry_model_call(policy, error, retries, now - first_failure)) fail;
//   auto pause = model_retry_delay(policy, retries, error);
//   ++retries;  ... report, pause, try again
//
// Ordinary retries (time-outs, failed connections and sends, broken bodies,
// statuses 408, 425, 429 and 500-599, overloaded, malformed and refused
// replies) stop after max_retries; a failure that looks like a machine
// without network (a connection to a remote host that was not refused, or a
// time-out towards one) goes on being retried until the offline window has
// passed since the first failure. A cancelled request is never retried.
//
// The pause is base × 2^min(attempt, 16), capped, times a spread factor in
// [0.5, 1); a reply status that carried Retry-After waits at least that long
// (itself capped). The spread comes from one process-wide counter, advanced
// atomically by every pause, mixed with the wall clock, so two pauses taken
// at the same instant on two threads never share a factor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::runtime::harness {

using RetryPolicy = model::RetryPolicy;

// `request_url` is the address the failed request went to when the caller
// knows it (a loopback host is never retried past the ordinary budget); an
// empty one counts as a remote host.
bool should_retry_model_call(const RetryPolicy& policy, const model::ModelError& error, std::uint32_t attempt,
                             std::chrono::nanoseconds elapsed, std::string_view request_url = {});

// The pause before the next attempt, never longer than max_delay (or the
// capped Retry-After). Reads the wall clock for the spread.
std::chrono::nanoseconds model_retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                           const model::ModelError& error);

// The spread unit in [0, 1) from a wall-clock reading (nanoseconds since
// 1970; pass 1 for a clock before it). Advances the process-wide counter.
double retry_jitter_unit(std::uint64_t wall_nanos);

}  // namespace qiv::runtime::harness
