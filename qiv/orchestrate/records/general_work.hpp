// Records of work the General agent does for a work submission in one turn
// of a conversation:
//
//   GeneralSlot     the turn's place, kind "orch_work_general_turn", stored
//                   under general_slot_key(conversation, turn) ("c1/4"):
//                   {"receipt":"wr-…","owner":null}; both keys always.
//   GeneralOwner    the process that took the turn up:
//                   {"token":"…","pid":12,"pid_start":34}; all three always,
//                   pid_start null when the claimant gives none.
//   GeneralWorkResult
//                   how the turn ended, kind "orch_work_general_result",
//                   stored under the receipt's id: receipt, conversation,
//                   turn, state, answer, error, outputs, at_ms; all eight
//                   always, answer, error and at_ms null when none.
//   GeneralWorkState
//                   pending, starting, running, completed, failed,
//                   cancelled, interrupted, deleted.
//
// Slots and owners read from objects (unknown keys skipped) or arrays of
// exactly 2 and 3 elements; a result from an object or an array of exactly 8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kGeneralSlotKind = "orch_work_general_turn";
inline constexpr std::string_view kGeneralResultKind = "orch_work_general_result";

struct GeneralOwner {
  std::string token;  // the owner token of the orchestrator that claimed the turn
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> pid_start;
};

struct GeneralSlot {
  std::string receipt;
  std::optional<GeneralOwner> owner;  // none until the turn is claimed

  [[nodiscard]] static std::expected<GeneralSlot, rec::ReadError> from_value(const Json& value);
  Json write_json() const;
};

enum class GeneralWorkState { pending, starting, running, completed, failed, cancelled, interrupted, deleted };

struct GeneralWorkResult {
  std::string receipt;
  std::string conversation;
  std::uint32_t turn = 0;
  GeneralWorkState state = GeneralWorkState::pending;
  std::optional<std::string> answer;
  std::optional<std::string> error;  // why the turn did not succeed, or a note about its files
  std::vector<ArtifactRef> outputs;
  std::optional<std::uint64_t> at_ms;

  [[nodiscard]] static std::expected<GeneralWorkResult, rec::ReadError> from_value(const Json& value);
  Json write_json() const;
};

// "c1/4": the conversation's id, "/" and the turn index in decimal.
std::string general_slot_key(std::string_view conversation, std::uint32_t turn);

// "session:c1/4": the `work` that the calls made in that turn carry.
std::string general_turn_work_key(std::string_view conversation, std::uint32_t turn);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::GeneralOwner> {
  using T = qiv::orchestrate::GeneralOwner;
  static constexpr std::string_view name = "GeneralOwner";
  static constexpr auto fields = Table{required("token", &T::token), required("pid", &T::pid),
                                       optional("pid_start", &T::pid_start, always)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::GeneralSlot> {
  using T = qiv::orchestrate::GeneralSlot;
  static constexpr std::string_view name = "GeneralSlot";
  static constexpr auto fields = Table{required("receipt", &T::receipt), optional("owner", &T::owner, always)};
};

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::GeneralWorkState> {
  static constexpr std::string_view names[] = {"pending",   "starting",    "running", "completed",
                                                "failed",    "cancelled",   "interrupted", "deleted"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::GeneralWorkResult> {
  using T = qiv::orchestrate::GeneralWorkResult;
  static constexpr std::string_view name = "GeneralWorkResult";
  static constexpr auto fields = Table{required("receipt", &T::receipt),
                                       required("conversation", &T::conversation),
                                       required("turn", &T::turn),
                                       required("state", &T::state),
                                       optional("answer", &T::answer, always),
                                       optional("error", &T::error, always),
                                       required("outputs", &T::outputs),
                                       optional("at_ms", &T::at_ms, always)};
};
