// Approval records a task carries:
//
//   ApprovalDecision  the person's answer: "allow_once", "allow_session",
//                     "allow_always" or "deny" (also read from {"deny":null}).
//   ApprovalRequest   one call put to the person: action, summary, risk,
//                     input, class and preview always; invocation, project,
//                     agent, task left out when none; ask_each_time and
//                     cut_short left out when false.
//   Question          the task's pending question: id, request, asked_ms, and
//                     answer only once there is one (never written as null).
//   Decision          an answer remembered by the task under the call's key;
//                     all four keys always written, carry false when absent.
//
// Read and written with qiv::rec; arrays are accepted too (a Question of 3 or
// 4 elements, a Decision of 3 or 4, an ApprovalRequest of 8 to 12).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/risk.hpp"

namespace qiv::orchestrate {

enum class ApprovalDecision { allow_once, allow_session, allow_always, deny };

struct ApprovalRequest {
  std::optional<std::string> invocation;
  std::optional<std::string> project;
  std::string action;
  std::string summary;
  qiv::RiskTier risk = qiv::RiskTier::read;
  Json input;  // the call's input, kept as given (null included)
  std::string class_;  // the grant class; "class" in JSON
  std::string preview;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  bool ask_each_time = false;
  bool cut_short = false;
};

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
struct qiv::rec::EnumForm<qiv::orchestrate::ApprovalDecision> {
  static constexpr std::string_view names[] = {"allow_once", "allow_session", "allow_always", "deny"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::ApprovalRequest> {
  using T = qiv::orchestrate::ApprovalRequest;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto fields = std::tuple{defaulted("invocation", &T::invocation, omit_none),
                                            defaulted("project", &T::project, omit_none),
                                            required("action", &T::action),
                                            required("summary", &T::summary),
                                            required("risk", &T::risk),
                                            required("input", &T::input),
                                            required("class", &T::class_),
                                            required("preview", &T::preview),
                                            defaulted("agent", &T::agent, omit_none),
                                            defaulted("task", &T::task, omit_none),
                                            defaulted("ask_each_time", &T::ask_each_time, omit_false),
                                            defaulted("cut_short", &T::cut_short, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Question> {
  using T = qiv::orchestrate::Question;
  static constexpr std::string_view name = "Question";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("request", &T::request),
                                            required("asked_ms", &T::asked_ms),
                                            defaulted("answer", &T::answer, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Decision> {
  using T = qiv::orchestrate::Decision;
  static constexpr std::string_view name = "Decision";
  static constexpr auto fields = std::tuple{required("key", &T::key), required("decision", &T::decision),
                                            required("attempt", &T::attempt),
                                            defaulted("carry", &T::carry, always)};
};
