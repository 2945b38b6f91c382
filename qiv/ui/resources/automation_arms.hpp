// The automation arms whose input carries a record: each reads its records
// whole (the draft, the legacy adoption, the layout, the manual start) or
// fails with the reader's one message before the orchestrator is asked, then
// hands them to the orchestrator's automation operations.
//
//   automation_preview, automation_validate  {draft}
//   automation_save                          {draft, legacy?, ...}
//   automation_layout                        {automation, expected, layout}
//   automation_run, automation_begin_start,
//   automation_acknowledge_start             the whole input, a ManualStart
//   automation_prepare, automation_activate,
//   automation_pause, automation_revoke      the input's own members
//   automations, automation_history          {automation?, cursor?, limit?}
//   automation_get                           {entry, layout, activation|null},
//                                            or with `legacy_schedule` only
//                                            {legacy}
//   automation_cancel_start                  {automation, expected, request,
//                                            inputs}: {"run": Run|null}
//   automation_preview_inputs                {inputs, automation, expected},
//                                            the body measured first
//   automation_start, automation_execution   {run}
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

// The request to turn a stand-alone schedule into the automation being
// saved; `expected` is the schedule's version as the person last saw it.
struct LegacyAdoption {
  std::string schedule;
  std::uint64_t expected = 0;
  std::optional<std::string> config;
};

using InputValues = std::map<std::string, orchestrate::InputValue>;

// The orchestrator's automation operations these arms call; answers and
// errors are the orchestrator's. `input` is the operation's whole input, for
// the members the operation reads itself.
class AutomationOperations {
 public:
  virtual ~AutomationOperations() = default;
  // automations: one page of the project's automations after `cursor`.
  [[nodiscard]] virtual std::expected<Json, std::string> list(orchestrate::Orchestrator& orch,
                                                              std::optional<std::string> cursor,
                                                              std::optional<std::uint32_t> limit) = 0;
  // automation_history: one page of the automation's runs.
  [[nodiscard]] virtual std::expected<Json, std::string> history(orchestrate::Orchestrator& orch,
                                                                 std::string automation,
                                                                 std::optional<std::string> cursor,
                                                                 std::optional<std::uint32_t> limit) = 0;
  // automation_get: {entry, layout, activation}, or {legacy} for an old
  // schedule's equivalent draft.
  [[nodiscard]] virtual std::expected<Json, std::string> get(orchestrate::Orchestrator& orch,
                                                             std::optional<std::string> legacy_schedule,
                                                             std::string automation) = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> preview(orchestrate::Orchestrator& orch,
                                                                 orchestrate::Draft draft, const Json& input) = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> validate(orchestrate::Orchestrator& orch,
                                                                  orchestrate::Draft draft, const Json& input) = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> save(orchestrate::Orchestrator& orch,
                                                              orchestrate::Draft draft,
                                                              std::optional<LegacyAdoption> legacy,
                                                              const Json& input) = 0;
  [[nodiscard]] virtual std::expected<Json, std::string> layout(orchestrate::Orchestrator& orch,
                                                                std::string automation, std::uint64_t expected,
                                                                orchestrate::Layout layout) = 0;
  // automation_run, automation_begin_start and automation_acknowledge_start;
  // `stop` is the call's, and ends the run's model preflights that wait.
  [[nodiscard]] virtual std::expected<Json, std::string> start(orchestrate::Orchestrator& orch,
                                                               ResourceOperationKind kind,
                                                               orchestrate::ManualStart start,
                                                               std::stop_token stop) = 0;
  // automation_prepare, automation_activate, automation_pause and
  // automation_revoke, each reading its input's members; `stop` is the
  // call's.
  [[nodiscard]] virtual std::expected<Json, std::string> activation(orchestrate::Orchestrator& orch,
                                                                    ResourceOperationKind kind, const Json& input,
                                                                    std::stop_token stop) = 0;
  // Withdraws the pending start of `request`: {"run": the run it already
  // started, or null}.
  [[nodiscard]] virtual std::expected<Json, std::string> cancel_start(orchestrate::Orchestrator& orch,
                                                                      std::string automation, std::uint64_t expected,
                                                                      std::string request, InputValues inputs) = 0;
  // The inputs as the expected revision of a webhook automation would take
  // them, with the steps they feed.
  [[nodiscard]] virtual std::expected<Json, std::string> preview_inputs(orchestrate::Orchestrator& orch,
                                                                        std::string automation,
                                                                        std::uint64_t expected, InputValues inputs) = 0;
  // automation_start: the run's finished turns settled and its next work set
  // going in the background; the run as stored after, without waiting.
  [[nodiscard]] virtual std::expected<Json, std::string> settle(orchestrate::Orchestrator& orch, std::string run) = 0;
  // automation_execution: the run as stored.
  [[nodiscard]] virtual std::expected<Json, std::string> execution(orchestrate::Orchestrator& orch,
                                                                   std::string run) = 0;
};

[[nodiscard]] CallResult run_automation_arm(Host& host, const ResourceContext& cx, std::stop_token stop);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::LegacyAdoption> {
  using T = qiv::ui::LegacyAdoption;
  static constexpr std::string_view name = "LegacyAdoption";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("schedule", &T::schedule), required("expected", &T::expected),
                                       optional("config", &T::config, always)};
};
