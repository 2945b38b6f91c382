/*
 * Builds what is shown of an automation before it is saved or adopted. A draft is validated into
 * its normal form, from which the digest, the trigger and the coming moments are taken. An old
 * schedule is read, checked by the adoption code and rebuilt as a two-step draft, which passes
 * through the same validation. Both paths return values or a refusal.
 */
#include "qiv/orchestrate/automation/preview.hpp"

#include <algorithm>

#include "qiv/core/record_define.hpp"
#include "qiv/orchestrate/admission/request_digest.hpp"
#include "qiv/orchestrate/automation/adoption.hpp"
#include "qiv/orchestrate/automation/draft_validation.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::Occurrence);
QIV_RECORD_DEFINE(qiv::orchestrate::Preview);
QIV_RECORD_DEFINE(qiv::orchestrate::LegacyProjection);

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kLegacyResultStep = "legacy-result";

// Each moment found is the starting point of the next search, so the list is in time order. It
// ends early when the schedule has no further moment, and is then shorter or empty.
std::vector<Occurrence> occurrences(const When& when, std::uint64_t now_ms) {
  std::vector<Occurrence> next;
  const std::size_t limit = when.once ? 1 : kPreviewOccurrences;
  std::uint64_t from = now_ms;
  while (next.size() < limit) {
    const auto at = schedule_next_run_ms(when, from);
    if (!at) break;
    next.push_back({*at, run_time_text(when, *at, now_ms)});
    from = *at;
  }
  return next;
}

}  // namespace

std::expected<Preview, OrchError> preview_automation(Draft draft, std::uint64_t now_ms) {
  Preview preview;
  auto normal = QIV_TRY(validate_draft(std::move(draft), now_ms));
  if (const auto* schedule = std::get_if<ScheduleTrigger>(&normal.trigger)) {
    preview.next = occurrences(schedule->when, now_ms);
  }
  // The digest covers the whole normalised draft, so it has to be taken before the next line moves
  // the trigger out.
  preview.digest = draft_digest(normal);
  preview.trigger = std::move(normal.trigger);
  return preview;
}

std::expected<LegacyProjection, OrchError> legacy_projection(store::Store& store, std::string_view project,
                                                           std::string_view id, std::uint64_t now_ms) {
  const auto schedule = QIV_TRY(store::store_guarded_txn(
      store, project, [&](store::StoreTxn& tx) -> std::expected<ScheduleRecord, OrchError> {
        auto read = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, id));
        if (!read) return std::unexpected(orch_refusal("the schedule is unavailable"));
        return std::move(*read);
      }));
  // The adoption's own read refuses what cannot be adopted, and its version
  // check catches a change since the read above.
  auto adoption = QIV_TRY(legacy_policies_from_schedule(store, project, {std::string(id), schedule.version, {}}));
  const TaskSpec& task = adoption.schedule.task;

  std::vector<Binding> bindings;
  if (!task.context.empty()) bindings.emplace_back(LiteralBinding{task.context});
  // These references come from the files the task lists and from those its text mentions as art:…,
  // so one file can turn up more than once.
  for (const auto& reference : QIV_TRY(admission_artifact_names(task))) {
    auto found = QIV_TRY(orch_store(store::store_artifact_find(store, project, reference)));
    if (!found) {
      // A listed file is quoted as the task gives it, a mentioned one with its prefix: 9999abcd in
      // the text is reported as art:9999abcd.
      const bool listed = std::ranges::find(task.artifacts, reference) != task.artifacts.end();
      return std::unexpected(orch_refusal("the input file " + (listed ? reference : "art:" + reference) +
                                          " is unavailable in this project"));
    }
    // Compares the ids found, not the references, since different references can lead to the same
    // file.
    const bool bound = std::ranges::any_of(bindings, [&](const Binding& binding) {
      const auto* file = std::get_if<ArtifactBinding>(&binding);
      return file != nullptr && file->id == found->id;
    });
    if (!bound) bindings.emplace_back(ArtifactBinding{found->id});
  }

  Draft draft;
  // Only the name is shortened; the step's prompt below keeps the whole objective.
  draft.name = clip_trimmed(task.objective, kLegacyNameChars);
  draft.trigger = ScheduleTrigger{adoption.schedule.when};
  // The step id comes from the adoption's policies, so the policies and the draft returned
  // together name the same step.
  const std::string work = adoption.policies.step;
  draft.steps.push_back({work, "Work", AgentAction{AgentTarget{adoption.schedule.agent}, task.objective, std::move(bindings)}});
  draft.steps.push_back({std::string(kLegacyResultStep), "Result",
                         ResultAction{{StepBinding{work, Port::text}, StepBinding{work, Port::files}}}});
  // No actions are allowed, with at most 256 calls and 32 mutations.
  draft.authority = Authority{{}, 256, 32};
  auto normal = QIV_TRY(validate_draft(std::move(draft), now_ms));
  // This is the version the adoption was checked against, so the caller can tell which state of
  // the schedule the draft reflects.
  return LegacyProjection{std::move(adoption.policies), std::string(id), schedule.version, std::move(normal)};
}

}  // namespace qiv::orchestrate
