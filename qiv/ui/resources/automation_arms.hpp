// The automation arms whose input carries a record: each reads its records
// whole (the draft, the legacy adoption, the layout, the manual start) or
// fails with the reader's one message before the orchestrator is asked, then
// hands them to the orchestrator's automation operations
// (AutomationOperations, qiv/ui/resources/product_automation_ops.hpp).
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

[[nodiscard]] CallResult run_automation_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::LegacyAdoption> {
  using T = qiv::ui::LegacyAdoption;
  static constexpr std::string_view name = "LegacyAdoption";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("schedule", &T::schedule), required("expected", &T::expected),
                                       optional("config", &T::config, always)};
};
