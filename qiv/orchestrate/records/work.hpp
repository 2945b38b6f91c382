// Records of admitted work:
//
//   WorkTarget   who does the work, tagged by "kind":
//                {"kind":"general","model":null} or {"kind":"agent","name":"writer"}.
//   WorkRunRef   what a piece of work belongs to, tagged by "kind":
//                {"kind":"automation","run":..}, {"kind":"task","task":..},
//                {"kind":"general","receipt":..}; any other key is refused.
//   WorkReceipt  the receipt of an admitted request: thirteen keys, all
//                always written (task, turn and parent as null when none).
//                Read from an object (all but task, turn, sequence and parent
//                required) or an array of 11 to 13 elements.
//
// The resolution key names one person's resolution of one run of a work
// item (kind "orch_work_resolution"): "wf-" and the BLAKE3 hex of the compact
// text [user,item,run], the run with its tag first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct GeneralTarget {
  std::optional<std::string> model;
};
struct AgentTarget {
  std::string name;
};
struct WorkTarget : std::variant<GeneralTarget, AgentTarget> {
  using variant::variant;
};

struct AutomationRunRef {
  std::string run;
};
struct TaskRunRef {
  std::string task;
};
struct GeneralRunRef {
  std::string receipt;
};
struct WorkRunRef : std::variant<AutomationRunRef, TaskRunRef, GeneralRunRef> {
  using variant::variant;
};

struct WorkReceipt {
  std::string id;  // the submission key, also the submission's store id
  std::string project;
  std::string origin;
  std::string request;
  std::string digest;
  std::string conversation;
  std::string work;
  std::optional<std::string> task;  // the task the work runs as; none when General runs it
  std::optional<std::uint32_t> turn;
  std::string model;
  std::uint64_t created_ms = 0;
  std::uint64_t sequence = 0;
  std::optional<WorkRunRef> parent;
};

std::string work_resolution_key(std::string_view user, std::string_view item, const WorkRunRef& run);

// The present failure of one run of a work item, as one person sees it.
// `digest` ("v1:" and the BLAKE3 hex of the run's stored outcome) names
// exactly this failure: a run that fails again differently gets another.
struct WorkFailure {
  WorkRunRef run;
  std::string digest;
  std::string error;
  bool resolved = false;     // this person settled this very failure
  bool interrupted = false;  // the run was cut off rather than failing
};

// One person's settling of one failure of a run of a work item (kind
// "orch_work_resolution", id work_resolution_key(user, work, run)).
inline constexpr std::string_view kWorkResolutionKind = "orch_work_resolution";
struct WorkResolution {
  std::string work;
  std::string user;
  WorkRunRef run;
  std::string digest;
  std::uint64_t at_ms = 0;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::GeneralTarget> {
  static constexpr std::string_view name = "General";
  static constexpr auto fields = Table{optional("model", &qiv::orchestrate::GeneralTarget::model, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::AgentTarget> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = Table{required("name", &qiv::orchestrate::AgentTarget::name)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::WorkTarget> {
  static constexpr std::string_view name = "WorkTarget";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants = Table{variant<qiv::orchestrate::GeneralTarget>("general"),
                                         variant<qiv::orchestrate::AgentTarget>("agent")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::AutomationRunRef> {
  static constexpr std::string_view name = "Automation";
  static constexpr auto fields = Table{required("run", &qiv::orchestrate::AutomationRunRef::run)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::TaskRunRef> {
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = Table{required("task", &qiv::orchestrate::TaskRunRef::task)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::GeneralRunRef> {
  static constexpr std::string_view name = "General";
  static constexpr auto fields = Table{required("receipt", &qiv::orchestrate::GeneralRunRef::receipt)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::WorkRunRef> {
  static constexpr std::string_view name = "WorkRunRef";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr bool deny_unknown = true;
  static constexpr auto variants = Table{variant<qiv::orchestrate::AutomationRunRef>("automation"),
                                         variant<qiv::orchestrate::TaskRunRef>("task"),
                                         variant<qiv::orchestrate::GeneralRunRef>("general")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkReceipt> {
  using T = qiv::orchestrate::WorkReceipt;
  static constexpr std::string_view name = "WorkReceipt";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("origin", &T::origin),
                                       required("request", &T::request),
                                       required("digest", &T::digest),
                                       required("conversation", &T::conversation),
                                       required("work", &T::work),
                                       optional("task", &T::task, always),
                                       defaulted("turn", &T::turn, always),
                                       required("model", &T::model),
                                       required("created_ms", &T::created_ms),
                                       defaulted("sequence", &T::sequence, always),
                                       defaulted("parent", &T::parent, always)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkFailure> {
  using T = qiv::orchestrate::WorkFailure;
  static constexpr std::string_view name = "WorkFailure";
  static constexpr auto fields =
      Table{required("run", &T::run), required("digest", &T::digest), required("error", &T::error),
            defaulted("resolved", &T::resolved, always), defaulted("interrupted", &T::interrupted, always)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkResolution> {
  using T = qiv::orchestrate::WorkResolution;
  static constexpr std::string_view name = "Resolution";
  static constexpr auto fields = Table{required("work", &T::work), required("user", &T::user),
                                       required("run", &T::run), required("digest", &T::digest),
                                       required("at_ms", &T::at_ms)};
};

// Compiled once, in work.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::GeneralTarget);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AgentTarget);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkTarget);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AutomationRunRef);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::TaskRunRef);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::GeneralRunRef);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkRunRef);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkReceipt);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkFailure);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkResolution);
