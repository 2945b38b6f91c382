/*
 * Answers one permission request in three steps: the tool call is described as an approval
 * request, a yes or no is reached, and that is mapped to one of the options the agent offered. The
 * yes or no comes from the run's setting for changes, then an earlier grant, then the person. A
 * run with no approvals object refuses whatever the setting does not cover.
 */
#include "qiv/acp/json_fields.hpp"
#include "qiv/acp/permissions.hpp"

#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::acp {
namespace {

// A missing or non-text kind gives an empty view, which fits none of the searches below. The view
// points into the option, so the option must outlive it.
std::string_view kind_of(const Json& option) {
  const Json& kind = field(option, "kind");
  return kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::expected<std::optional<Json>, std::string> acp_permission_request(const Json& params,
                                                                      const AcpUpdateState& state,
                                                                      const WorkerRequest& run) {
  const auto request = acp_tool_call_describe(field(params, "toolCall"), state.folder, state.title);
  if (state.is_grok && request.action != "program.run" && request.action != "program.change") {
    return std::unexpected("sent an unrecognized permission request (" + request.preview + ")");
  }

  bool allowed = false;
  if (request.action == "program.change" && !request.ask_each_time && run.changes_without_asking == 1) {
    allowed = true;
  } else if (run.approvals) {
    auto& approvals = *run.approvals;
    if (!request.ask_each_time && approvals.find_grant(request.class_)) {
      allowed = true;
    } else {
      const auto stop = run.cancel->stop_token();
      auto answer = approvals.decide_unrecorded(request, run.cancel.get(), nullptr, stop);
      if (!answer) return std::optional<Json>();
      // A question asked each time keeps nothing: its "always" is this once.
      if (!request.ask_each_time && answer->from_person) approvals.save_grant(request, answer->decision);
      // Every answer but a denial allows this one request.
      allowed = answer->decision != runtime::ApprovalDecision::deny;
    }
  }

  const Json& options = field(params, "options");
  const Json* chosen = nullptr;
  if (options.is_array()) {
    auto first = [&options](auto&& fits) -> const Json* {
      for (const auto& option : options) {
        if (option.is_object() && fits(kind_of(option))) return &option;
      }
      return nullptr;
    };
    // An allowed request without an allow_once option falls through to a rejection, so
    // allow_always is not picked in its place.
    if (allowed) chosen = first([](std::string_view kind) { return kind == "allow_once"; });
    if (chosen == nullptr) chosen = first([](std::string_view kind) { return kind == "reject_once"; });
    if (chosen == nullptr) chosen = first([](std::string_view kind) { return kind.starts_with("reject"); });
  }
  if (chosen == nullptr) return Json{{"outcome", "cancelled"}};
  // The id goes back as it was sent, so a number stays a number.
  return Json{{"outcome", "selected"}, {"optionId", field(*chosen, "optionId")}};
}

}  // namespace qiv::acp
