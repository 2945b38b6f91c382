// Approval records a task carries. The request and the answer are the action
// engine's ApprovalRequest and ApprovalDecision (qiv/runtime/engine/
// approvals.hpp), with their record forms; they are named in this namespace
// so the orchestrator's code can use them unqualified. Defined here:
//
//   Question          the task's pending question: id, request, asked_ms, and
//                     answer only once there is one (never written as null).
//   Decision          an answer remembered by the task under the call's key;
//                     all four keys always written, carry false when absent.
//
// Read and written with qiv::rec; arrays are accepted too (a Question of 3 or
// 4 elements, a Decision of 3 or 4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::orchestrate {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

struct Question {
  std::string id;
  ApprovalRequest request;
  std::uint64_t asked_ms = 0;
  std::optional<ApprovalDecision> answer;  // none while the question waits
};

struct Decision {
  std::string key;
  ApprovalDecision decision = ApprovalDecision::allow_once;
  std::uint32_t attempt = 0;
  bool carry = false;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Question> {
  using T = qiv::orchestrate::Question;
  static constexpr std::string_view name = "Question";
  static constexpr auto fields = Table{required("id", &T::id), required("request", &T::request),
                                       required("asked_ms", &T::asked_ms),
                                       defaulted("answer", &T::answer, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Decision> {
  using T = qiv::orchestrate::Decision;
  static constexpr std::string_view name = "Decision";
  static constexpr auto fields = Table{required("key", &T::key), required("decision", &T::decision),
                                       required("attempt", &T::attempt),
                                       defaulted("carry", &T::carry, always)};
};

// Compiled once, in approval.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Question);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Decision);
