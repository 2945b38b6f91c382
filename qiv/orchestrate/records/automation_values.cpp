/*
 * Finds where a quota window starts and checks the texts that identify what started a run, then
 * compiles the record forms that the header declares out of line.
 */
#include "qiv/orchestrate/records/automation_values.hpp"

#include <string_view>

#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

std::expected<std::uint64_t, OrchError> Quota::window_start(std::uint64_t at_ms) const {
  // Must come before the modulo below, since a remainder by zero is undefined.
  if (window_ms == 0) return std::unexpected(orch_refusal("action limits must be explicit, positive and bounded"));
  // The remainder is the time since the window opened: 125000 in windows of 60000 leaves 5000, so
  // the start is 120000.
  return at_ms - at_ms % window_ms;
}

std::expected<void, OrchError> run_origin_check_identity(const RunOrigin& origin) {
  // The views point into origin and copy nothing. The return type is spelled out because a braced
  // list cannot deduce one.
  const auto texts = std::visit(
      [](const auto& o) -> std::vector<std::string_view> {
        using O = std::remove_cvref_t<decltype(o)>;
        // The last else takes WebhookOrigin; a new alternative lacking its four fields would fail
        // to compile there.
        if constexpr (std::is_same_v<O, ManualOrigin>) return {o.request};
        else if constexpr (std::is_same_v<O, ScheduleOrigin>) return {o.schedule};
        else if constexpr (std::is_same_v<O, ScheduleManualOrigin>) return {o.schedule, o.request};
        else return {o.endpoint, o.source, o.account, o.event};
      },
      static_cast<const RunOrigin::variant&>(origin));
  for (const auto text : texts)
    if (!is_bounded_text(text, 256)) return std::unexpected(orch_refusal("an execution needs a bounded trigger identity"));
  return {};
}

}  // namespace qiv::orchestrate

// FreeBound has no form of its own, hence no line for it here.
QIV_RECORD_DEFINE(qiv::orchestrate::LiteralBinding);
QIV_RECORD_DEFINE(qiv::orchestrate::ArtifactBinding);
QIV_RECORD_DEFINE(qiv::orchestrate::InputBinding);
QIV_RECORD_DEFINE(qiv::orchestrate::StepBinding);
QIV_RECORD_DEFINE(qiv::orchestrate::Binding);
QIV_RECORD_DEFINE(qiv::orchestrate::LiteralBound);
QIV_RECORD_DEFINE(qiv::orchestrate::InputBound);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkspacePathBound);
QIV_RECORD_DEFINE(qiv::orchestrate::Bound);
QIV_RECORD_DEFINE(qiv::orchestrate::TextInput);
QIV_RECORD_DEFINE(qiv::orchestrate::FilesInput);
QIV_RECORD_DEFINE(qiv::orchestrate::InputValue);
QIV_RECORD_DEFINE(qiv::orchestrate::Quota);
QIV_RECORD_DEFINE(qiv::orchestrate::ManualOrigin);
QIV_RECORD_DEFINE(qiv::orchestrate::ScheduleOrigin);
QIV_RECORD_DEFINE(qiv::orchestrate::ScheduleManualOrigin);
QIV_RECORD_DEFINE(qiv::orchestrate::WebhookOrigin);
QIV_RECORD_DEFINE(qiv::orchestrate::RunOrigin);
