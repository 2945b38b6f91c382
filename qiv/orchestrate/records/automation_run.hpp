// The stored records of automations and their runs:
//
//   Revision       one saved version of an automation (kind
//                  `automation_revision`, id "<automation>/<number>"), sealed
//                  by the digest of its draft and legacy policies.
//   Definition     the head of an automation (kind `automation_definition`).
//   RunQuestion    a question a run waits on: an approval step's, or a
//                  retained approval of an agent step's action.
//   RunOwner       the orchestrator and process that drive a run.
//   StepExecution  one step of a run; Run the whole run (22 keys, all
//                  written, maps in byte order of their keys).
//   ManualStart, StartReceipt, SaveReceipt, Saved: a start by hand and the
//                  answers kept for starts and saves.
//   Child          a task started by an automation step.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/automation_phase.hpp"
#include "qiv/orchestrate/records/automation_values.hpp"
#include "qiv/orchestrate/records/legacy_policies.hpp"
#include "qiv/orchestrate/records/output.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kRevisionKind = "automation_revision";
inline constexpr std::string_view kDefinitionKind = "automation_definition";
inline constexpr std::string_view kRunKind = "automation_run";
inline constexpr std::string_view kManualStartKind = "automation_manual_start";
inline constexpr std::string_view kStartReceiptKind = "automation_start_receipt";
inline constexpr std::string_view kSaveReceiptKind = "automation_save_receipt";
inline constexpr std::string_view kChildKind = "automation_child";

struct Revision {
  std::optional<LegacyPolicies> legacy;
  std::string automation;
  std::uint64_t number = 0;
  std::string digest;
  Draft draft;
  std::uint64_t created_ms = 0;
};

// The seal of a revision's content: "v1:" over the draft's compact text, or
// "v2:" over [draft, legacy] when the revision keeps legacy policies.
std::string revision_content_digest(const Draft& draft, const std::optional<LegacyPolicies>& legacy);
inline std::string revision_content_digest(const Revision& revision) {
  return revision_content_digest(revision.draft, revision.legacy);
}

// "<automation>/<number>": the record id of a revision.
std::string revision_record_id(std::string_view automation, std::uint64_t number);

// The stored revision, proven to be what it claims: "the automation revision
// is unavailable" when there is none, "the automation revision does not
// match its identity" when its automation, number or seal differ.
[[nodiscard]] std::expected<Revision, OrchError> automation_revision_check(store::StoreTxn& tx,
                                                                         std::string_view automation,
                                                                         std::uint64_t number);

struct Definition {
  std::string id;
  std::string project;
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<std::uint64_t> active_revision;
  std::optional<std::string> schedule;
  std::optional<std::string> webhook;
  std::optional<std::string> activation;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
};

struct RunQuestion {
  std::string id;  // "aq-" and 32 hex digits
  std::string title;
  std::string detail;
  std::string digest;
  std::optional<runtime::ApprovalDecision> decision;
  std::optional<runtime::ApprovalRequest> action;  // retained approvals only
  std::vector<ArtifactRef> files;
};

// A new question id: "aq-" and a random UUID's 32 hex digits.
std::string new_run_question_id();

// "v1:" over [revision digest, asking step, subject]: the subject is the
// approval request of a retained approval or the output an approval step
// shows.
std::string run_question_digest(std::string_view revision_digest, std::string_view step,
                                const runtime::ApprovalRequest& action);
std::string run_question_digest(std::string_view revision_digest, std::string_view step, const Output& shown);

// A run holds at most this many retained approvals.
inline constexpr std::size_t kRunQuestionLimit = 1000;

struct RunOwner {
  std::string token;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> pid_start;
};

// Whether the process an owner names still runs: its start identity is
// compared whenever the owner carries one.
bool run_owner_is_alive(const RunOwner& owner);

struct StepExecution {
  std::string id;
  std::string scope;
  std::string conversation;
  StepPhase phase = StepPhase::pending;
  std::optional<std::string> receipt;
  std::optional<Output> output;
  std::optional<RunQuestion> question;
  std::optional<std::string> error;
};

struct Run {
  std::string id;
  std::string project;
  std::string automation;
  Revision revision;
  std::optional<std::string> activation;
  std::map<std::string, FrozenSelection> selections;
  std::map<std::string, AgentSpec> agents;
  std::map<std::string, runtime::ActionDescriptor> descriptors;
  RunOrigin origin;
  std::map<std::string, InputValue> inputs;
  std::string input_digest;
  RunPhase phase = RunPhase::pending;
  std::string work;
  std::string conversation;
  std::vector<StepExecution> steps;
  std::map<std::string, RunQuestion> questions;
  Output output;
  std::optional<std::string> error;
  bool cancel_requested = false;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<RunOwner> owner;
};

struct ManualStart {
  std::optional<std::string> previous;
  std::string automation;
  std::uint64_t expected = 0;
  std::string request;
  std::map<std::string, InputValue> inputs;
};

struct StartReceipt {
  ManualStart request;
  std::string run;
  std::string work;
};

struct SaveReceipt {
  std::string automation;
  std::uint64_t revision = 0;
  std::string digest;
};

struct Saved {
  std::string digest;  // of the save request
  std::optional<SaveReceipt> receipt;
};

struct Child {
  std::string run;
  std::string step;
  std::optional<std::string> parent;
  std::string invocation;
  std::string digest;
  std::string receipt;
  std::string task;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Revision> {
  using T = qiv::orchestrate::Revision;
  static constexpr std::string_view name = "Revision";
  static constexpr auto fields =
      Table{optional("legacy", &T::legacy, omit_none), required("automation", &T::automation),
            required("number", &T::number),           required("digest", &T::digest),
            required("draft", &T::draft),             required("created_ms", &T::created_ms)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Definition> {
  using T = qiv::orchestrate::Definition;
  static constexpr std::string_view name = "Definition";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("revision", &T::revision),
                                       required("enabled", &T::enabled),
                                       optional("active_revision", &T::active_revision, always),
                                       optional("schedule", &T::schedule, always),
                                       optional("webhook", &T::webhook, always),
                                       optional("activation", &T::activation, always),
                                       required("created_ms", &T::created_ms),
                                       required("updated_ms", &T::updated_ms)};
};
// `action` and `files` may be left off the end of the array form.
template <>
struct qiv::rec::Form<qiv::orchestrate::RunQuestion> {
  using T = qiv::orchestrate::RunQuestion;
  static constexpr std::string_view name = "RunQuestion";
  static constexpr auto fields =
      Table{required("id", &T::id),         required("title", &T::title),
            required("detail", &T::detail), required("digest", &T::digest),
            optional("decision", &T::decision, always), defaulted("action", &T::action, always),
            defaulted("files", &T::files, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::RunOwner> {
  using T = qiv::orchestrate::RunOwner;
  static constexpr std::string_view name = "RunOwner";
  static constexpr auto fields = Table{required("token", &T::token), required("pid", &T::pid),
                                       optional("pid_start", &T::pid_start, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::StepExecution> {
  using T = qiv::orchestrate::StepExecution;
  static constexpr std::string_view name = "StepExecution";
  static constexpr auto fields =
      Table{required("id", &T::id),       required("scope", &T::scope),
            required("conversation", &T::conversation), required("phase", &T::phase),
            optional("receipt", &T::receipt, always),   optional("output", &T::output, always),
            optional("question", &T::question, always), optional("error", &T::error, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Run> {
  using T = qiv::orchestrate::Run;
  static constexpr std::string_view name = "Run";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("automation", &T::automation),
                                       required("revision", &T::revision),
                                       optional("activation", &T::activation, always),
                                       required("selections", &T::selections),
                                       required("agents", &T::agents),
                                       required("descriptors", &T::descriptors),
                                       required("origin", &T::origin),
                                       required("inputs", &T::inputs),
                                       required("input_digest", &T::input_digest),
                                       required("phase", &T::phase),
                                       required("work", &T::work),
                                       required("conversation", &T::conversation),
                                       required("steps", &T::steps),
                                       defaulted("questions", &T::questions, always),
                                       required("output", &T::output),
                                       optional("error", &T::error, always),
                                       required("cancel_requested", &T::cancel_requested),
                                       required("created_ms", &T::created_ms),
                                       required("updated_ms", &T::updated_ms),
                                       optional("owner", &T::owner, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ManualStart> {
  using T = qiv::orchestrate::ManualStart;
  static constexpr std::string_view name = "ManualStart";
  static constexpr auto fields =
      Table{optional("previous", &T::previous, always), required("automation", &T::automation),
            required("expected", &T::expected), required("request", &T::request), required("inputs", &T::inputs)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::StartReceipt> {
  using T = qiv::orchestrate::StartReceipt;
  static constexpr std::string_view name = "StartReceipt";
  static constexpr auto fields =
      Table{required("request", &T::request), required("run", &T::run), required("work", &T::work)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::SaveReceipt> {
  using T = qiv::orchestrate::SaveReceipt;
  static constexpr std::string_view name = "SaveReceipt";
  static constexpr auto fields = Table{required("automation", &T::automation), required("revision", &T::revision),
                                       required("digest", &T::digest)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Saved> {
  using T = qiv::orchestrate::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = Table{required("digest", &T::digest), optional("receipt", &T::receipt, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Child> {
  using T = qiv::orchestrate::Child;
  static constexpr std::string_view name = "Child";
  static constexpr auto fields =
      Table{required("run", &T::run),       required("step", &T::step),     optional("parent", &T::parent, always),
            required("invocation", &T::invocation), required("digest", &T::digest), required("receipt", &T::receipt),
            required("task", &T::task)};
};

// Compiled once, in automation_store.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Revision);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Definition);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::RunQuestion);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::RunOwner);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::StepExecution);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Run);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ManualStart);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::StartReceipt);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::SaveReceipt);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Saved);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Child);
