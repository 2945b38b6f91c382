// The invocation record: one call of an action (a tool call such as
// "files.read") as the program records it, from its start to its end, with
// what it changed outside the program (ExternalEffect).
//
// JSON (compact, keys in this order):
//   {"id":"…","action":"files.read","descriptor":"<64 hex>","risk":"read","input":{…},
//    "command":null,"status":"running","output":null,"produced":[],"consumed":[],
//    "error":null,"effect":{…},"created_at":"…","finished_at":null,"pid":4242,
//    "pid_start":…,"work":"…","narration":"…"}
// Left out when absent: descriptor, effect, pid, pid_start, work, narration.
// Written as null when absent: command, error, finished_at. Always written:
// output (null included), produced and consumed (also when empty). On
// reading, null is absent for every optional field; id, action, risk, input,
// status and created_at are required (the error names the first missing one
// in that order). The array form holds thirteen to eighteen elements.
//
// Byte stability: writing the same invocation twice gives the same text, and
// reading a text this writer produced and writing it again gives that text
// back. The store changes a row only while its `json` is still the text it
// read; since a row written by other means (other spacing, key order, a
// "descriptor":null) is not reproduced by the writer, such a caller matches
// on the text it read, never on a rewrite of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/risk.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

// pending_approval and running have not ended; ok, failed and denied end a call.
enum class InvocationStatus { pending_approval, running, ok, failed, denied };

// The name without quotes, as the store's `status` column holds it.
std::string_view invocation_status_name(InvocationStatus status);

enum class ExternalEffectState { confirmed, unconfirmed };

// A change a call made outside the program.
//   {"id":"…","state":"unconfirmed","retry_allowed":false,"user_message":"…"}
// user_message is written only when present; on reading null is absent.
// The array form holds three or four elements. State names match with case.
struct ExternalEffect {
  std::string id;
  ExternalEffectState state = ExternalEffectState::unconfirmed;
  bool retry_allowed = false;
  std::optional<std::string> user_message;

  Json to_json_value() const;
};

struct Invocation {
  std::string id;
  std::string action;
  std::optional<std::string> descriptor;  // BLAKE3 hex of the action descriptor's compact JSON
  RiskTier risk = RiskTier::read;
  Json input;
  std::optional<std::vector<std::string>> command;
  InvocationStatus status = InvocationStatus::running;
  Json output;                          // null while there is nothing
  std::vector<std::string> produced;    // artifact ids
  std::vector<std::string> consumed;    // artifact ids
  std::optional<std::string> error;
  std::optional<ExternalEffect> effect;
  Timestamp created_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> pid_start;
  std::optional<std::string> work;       // the work the call belongs to
  std::optional<std::string> narration;

  // A new call made now (UTC) with a random UUID as id: pending_approval for
  // a mutate-tier action, running otherwise; output null, no lists, every
  // optional field absent.
  static Invocation make(std::string action, RiskTier risk, Json input);

  // Ends the call as failed: `error` becomes the text (replacing any earlier
  // one), status failed, finished_at now (UTC); nothing else changes.
  void fail(std::string error_text);

  // Appends the compact JSON text; fails only on an unwritable timestamp,
  // leaving the sink as it was.
  [[nodiscard]] std::expected<void, rec::WriteError> write_json(std::string& sink) const;
  // The same keys, order and omissions as a JSON value.
  [[nodiscard]] std::expected<Json, rec::WriteError> to_json_value() const;
  // Reads one JSON text: a key given twice, nesting of 128 levels or more,
  // and anything but white space after the value are refused.
  [[nodiscard]] static std::expected<Invocation, rec::ReadError> read_json(std::string_view text);
};

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::InvocationStatus> {
  static constexpr std::string_view names[] = {"pending_approval", "running", "ok", "failed", "denied"};
};

template <>
struct qiv::rec::EnumForm<qiv::ExternalEffectState> {
  static constexpr std::string_view names[] = {"confirmed", "unconfirmed"};
};

template <>
struct qiv::rec::Form<qiv::ExternalEffect> {
  static constexpr std::string_view name = "ExternalEffect";
  static constexpr auto fields = Table{
      required("id", &ExternalEffect::id),
      required("state", &ExternalEffect::state),
      required("retry_allowed", &ExternalEffect::retry_allowed),
      defaulted("user_message", &ExternalEffect::user_message, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::Invocation> {
  static constexpr std::string_view name = "Invocation";
  static constexpr auto fields = Table{
      required("id", &Invocation::id),
      required("action", &Invocation::action),
      optional("descriptor", &Invocation::descriptor, omit_none),
      required("risk", &Invocation::risk),
      required("input", &Invocation::input),
      optional("command", &Invocation::command, always),
      required("status", &Invocation::status),
      defaulted("output", &Invocation::output, always),
      defaulted("produced", &Invocation::produced, always),
      defaulted("consumed", &Invocation::consumed, always),
      optional("error", &Invocation::error, always),
      optional("effect", &Invocation::effect, omit_none),
      required("created_at", &Invocation::created_at),
      defaulted("finished_at", &Invocation::finished_at, always),
      defaulted("pid", &Invocation::pid, omit_none),
      defaulted("pid_start", &Invocation::pid_start, omit_none),
      defaulted("work", &Invocation::work, omit_none),
      defaulted("narration", &Invocation::narration, omit_none)};
};
