// The turn record: one exchange of a session (the input, the answer and what
// happened on the way), with the counters of the turn (Metrics) and the goal
// it served. The store keeps one row per (session id, index) and rewrites it
// as the turn goes on.
//
// Turn JSON (keys in this order):
//   index, input, answer, cited, cancelled, steered, images*, metrics, at,
//   incomplete+, error?, pid?, pid_start?, goal?, ran_out+, execution_mode
// (* left out when empty; + left out when false; ? left out when absent,
// null read as absent.) index, input, answer and at are required; a missing
// metrics reads as all zero with tokens_measured false. The array form holds
// nine to sixteen elements.
//
// Goal JSON: {"request":"…","follow_ups":[…],"earlier":2}; follow_ups left
// out when empty, earlier when 0; only request is required; the array form
// holds one to three elements.
//
// Metrics JSON: all seventeen keys always, the two maps as objects in byte
// order of their keys. Required on reading: all but cached_tokens,
// cache_write_tokens and provider_retries (0 when missing); the array form
// holds exactly seventeen elements.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

// The token usage of one model call, as counted into a turn's metrics.
struct ModelCallTokens {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cached = 0;
  std::uint64_t cache_write = 0;
  bool measured = true;  // the provider reported the counts
};

struct Metrics {
  std::map<std::string, std::uint32_t> model_calls;     // per role: classify, plan, summarize, select,
                                                        // extract, reason, synthesize, critic
  std::map<std::string, std::uint32_t> calls_by_model;  // per model name
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool tokens_measured = false;  // true while every counted call was measured
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t cards_created = 0;
  std::uint32_t evidence_reused = 0;
  std::uint32_t retrievals = 0;
  std::uint32_t state_updates = 0;
  std::uint32_t steps = 0;
  std::uint32_t peak_prompt_tokens = 0;  // largest prompt of a single call
  std::uint32_t provider_retries = 0;
  std::uint64_t elapsed_ms = 0;

  // When counting started; kept in memory only, never written or read.
  std::optional<std::chrono::steady_clock::time_point> counting_since;

  // The counting of a running turn: empty maps, zero counters,
  // tokens_measured true, started at `now`.
  static Metrics start(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Counts one model call under a role and a model name. Counters stop at
  // their largest value instead of wrapping.
  void count_model_call(std::string_view role, std::string_view model, const ModelCallTokens& tokens);

  // Sets elapsed_ms to the whole milliseconds since counting started and
  // forgets the start, so a second finish changes nothing.
  void finish(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

struct Goal {
  std::string request;
  std::vector<std::string> follow_ups;
  std::uint32_t earlier = 0;
};

struct Turn {
  std::uint32_t index = 0;
  std::string input;
  std::string answer;                // empty while the turn runs
  std::vector<std::string> cited;
  bool cancelled = false;
  std::vector<std::string> steered;  // steering texts, in the order received
  std::vector<std::string> images;   // references of pictures given with the input
  Metrics metrics;
  Timestamp at;
  bool incomplete = false;
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;        // process that ran the turn
  std::optional<std::uint64_t> pid_start;  // that process's start mark, where the platform gives one
  std::optional<Goal> goal;
  bool ran_out = false;  // reached its step limit before its work was done
  ExecutionMode execution_mode = ExecutionMode::manual;

  // A new turn made now (UTC): empty answer, zero metrics, incomplete, run
  // by this process (its id and start mark), mode manual.
  static Turn make(std::uint32_t index, std::string input);

  // Fails only on an unwritable `at`.
  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  [[nodiscard]] static std::expected<Turn, rec::ReadError> from_json(const Json& value);
};

// Any stored turn value as a Turn, for readers that must not fail on one
// damaged record. A value that does not read becomes a new incomplete turn
// (Turn::make) with the stored index and input (0 and empty when those do
// not read either) whose error is "this turn's record could not be read
// (<reason>)", so that it counts as unfinished instead of failing its reader.
Turn read_turn_record(const Json& value);

}  // namespace qiv

template <>
struct qiv::rec::Form<qiv::Metrics> {
  static constexpr std::string_view name = "Metrics";
  static constexpr auto fields = Table{
      required("model_calls", &Metrics::model_calls),
      required("calls_by_model", &Metrics::calls_by_model),
      required("prompt_tokens", &Metrics::prompt_tokens),
      required("completion_tokens", &Metrics::completion_tokens),
      defaulted("cached_tokens", &Metrics::cached_tokens, always),
      defaulted("cache_write_tokens", &Metrics::cache_write_tokens, always),
      required("tokens_measured", &Metrics::tokens_measured),
      required("tool_calls", &Metrics::tool_calls),
      required("duplicate_tool_calls", &Metrics::duplicate_tool_calls),
      required("cards_created", &Metrics::cards_created),
      required("evidence_reused", &Metrics::evidence_reused),
      required("retrievals", &Metrics::retrievals),
      required("state_updates", &Metrics::state_updates),
      required("steps", &Metrics::steps),
      required("peak_prompt_tokens", &Metrics::peak_prompt_tokens),
      defaulted("provider_retries", &Metrics::provider_retries, always),
      required("elapsed_ms", &Metrics::elapsed_ms)};
};

template <>
struct qiv::rec::Form<qiv::Goal> {
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = Table{
      required("request", &Goal::request),
      defaulted("follow_ups", &Goal::follow_ups, omit_empty),
      defaulted("earlier", &Goal::earlier, omit_zero)};
};

template <>
struct qiv::rec::Form<qiv::Turn> {
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = Table{
      required("index", &Turn::index),
      required("input", &Turn::input),
      required("answer", &Turn::answer),
      defaulted("cited", &Turn::cited, always),
      defaulted("cancelled", &Turn::cancelled, always),
      defaulted("steered", &Turn::steered, always),
      defaulted("images", &Turn::images, omit_empty),
      defaulted("metrics", &Turn::metrics, always),
      required("at", &Turn::at),
      defaulted("incomplete", &Turn::incomplete, omit_false),
      defaulted("error", &Turn::error, omit_none),
      defaulted("pid", &Turn::pid, omit_none),
      defaulted("pid_start", &Turn::pid_start, omit_none),
      defaulted("goal", &Turn::goal, omit_none),
      defaulted("ran_out", &Turn::ran_out, omit_false),
      defaulted("execution_mode", &Turn::execution_mode, always)};
};

// Compiled once, in turn.cpp.
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::Turn);
