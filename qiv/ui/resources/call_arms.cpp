/*
 * Answers the page's requests for stored calls and pictures, and runs an action on the person's
 * behalf. run_call_arm picks the arm by kind; the call and picture reads share one search through
 * the projects that may hold the record, while an action goes to the engine in a cancel scope made
 * for it. Results leave as JSON and failures as a UiError.
 */
#include "qiv/ui/resources/call_arms.hpp"

#include <memory>
#include <string_view>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/evidence_lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/interrupt_guard.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

constexpr std::string_view kCallPrefix = "inv:";

// The result is a view into `id`, so the string passed in must outlive it.
std::string_view call_locator(std::string_view id) {
  while (id.starts_with(kCallPrefix)) id.remove_prefix(kCallPrefix.size());
  return id;
}

// The call as the project that holds it stored it: a helper agent's calls
// are kept under the agent's own project.
std::expected<std::optional<Invocation>, UiError> stored_call(const ArmContext& arm, const ResourceContext& cx) {
  auto projects = record_projects(arm, cx);
  if (!projects) return std::unexpected(std::move(projects).error());
  // Projects are tried in the order given and the first that has the call wins. A failed lookup
  // ends the search at once, so a store error is not mistaken for a call that does not exist.
  for (const std::string& project : *projects) {
    auto found = runtime::harness::invocation_lookup_by_locator(arm.store, project, call_locator(cx.ref.id));
    if (!found) return std::unexpected(ui_error(std::move(found).error()));
    if (*found) return std::move(*found);
  }
  return std::nullopt;
}

CallResult invocation_json(const Invocation& invocation) {
  auto written = invocation.to_json_value();
  if (!written) return std::unexpected(std::move(written).error());
  return std::move(*written);
}

CallResult invocation(const ArmContext& arm, const ResourceContext& cx) {
  auto found = stored_call(arm, cx);
  if (!found) return std::unexpected(std::move(found).error());
  // A call that is not stored is an ordinary answer here, while picture() turns the same case into
  // an error.
  if (!*found) return Json(nullptr);
  return invocation_json(**found);
}

CallResult picture(const ArmContext& arm, const ResourceContext& cx) {
  auto found = stored_call(arm, cx);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    return std::unexpected("there is no invocation `" + std::string(call_locator(cx.ref.id)) + "` in this project");
  }
  const auto& engine = arm.services.actions;
  if (!engine) return std::unexpected(operation_not_built(cx.kind));
  // The engine is asked with the id from the stored record, not with the text of the reference. A
  // record can outlive its picture, so finding the call does not mean the picture is still held.
  const auto kept = engine->picture_by_locator((*found)->id);
  if (!kept || !kept->bytes) return std::unexpected(std::string("that picture is no longer available"));
  return Json{{"media_type", kept->media_type}, {"data", base64_encode(std::span(*kept->bytes))}};
}

CallResult computer_picture(const ArmContext& arm, const ResourceContext& cx) {
  auto found = app_picture_or_refusal(arm.computer_use, cx.input);
  if (!found) return std::unexpected(std::move(found).error());
  return Json{{"media_type", "image/png"},
              {"data", base64_encode(found->png)},
              {"width", found->width},
              {"height", found->height}};
}

CallResult run_action(const ArmContext& arm, const ResourceContext& cx) {
  const auto& engine = arm.services.actions;
  if (!engine) return std::unexpected(operation_not_built(cx.kind));
  const Params p(cx.input);
  const std::string action = p.text("action");
  const Json* given = p.find("input");
  // An absent `input` reaches the action as null, not as an empty object.
  Json input = given ? *given : Json(nullptr);
  const Json* asked = p.find("approved");
  // Only the person at their own page or window gives their approval; a
  // saved token's, a linked runtime's or another runtime's call asks here.
  const bool approved = cx.caller == ResourceCaller::person && asked && asked->is_boolean() && asked->get<bool>();

  // The guard is set before the action starts, so leaving early, as the stop check below does,
  // hands the scope to it for cancelling and draining on a thread of its own.
  auto scope = engine->root_scope()->child();
  InterruptGuard guard(scope,
                       [&arm](ThreadBody body) { return arm.tasks.spawn("qiv-action-drain", std::move(body)); });
  auto result = engine->execute(cx.project_id, action, std::move(input),
                                {.approved = approved, .scope = scope, .stop = arm.stop, .observer = nullptr});
  // The caller is gone: the guard cancels and drains what the action left.
  if (arm.stop.stop_requested()) return std::unexpected(call_stopped());
  // In the ordinary case the scope is drained here, while the caller waits. The guard is disarmed
  // only afterwards, so it does not clean up the same scope again.
  auto closed = scope->finish();
  guard.disarm();
  // A failure to close the scope is reported ahead of the action's own result, even when the
  // action succeeded.
  if (!closed) return std::unexpected(std::move(closed).error());
  if (!result) return std::unexpected(result.error());
  return invocation_json(*result);
}

}  // namespace

std::string upload_key(const ResourceRef& ref, const Json& input) {
  // The reference's project, kind and id take no part, so one session's uploads of the same name
  // share a key whichever resource they came through.
  return sha256_hex(ref.location.runtime + "-" + ref.location.session + "-" + Params(input).text("upload"));
}

std::optional<AppPicture> app_picture(const ComputerUse* computer, const Json& input) {
  if (!computer) return std::nullopt;
  auto found = computer->picture(Params(input).text("app"));
  if (!found) return std::nullopt;
  // The bytes are copied into a string of the result's own, so the caller does not depend on how
  // long `found` lives.
  return AppPicture{std::string(found->png.begin(), found->png.end()), found->width, found->height};
}

std::expected<AppPicture, UiError> app_picture_or_refusal(const ComputerUse* computer, const Json& input) {
  if (auto found = app_picture(computer, input)) return std::move(*found);
  return std::unexpected(ui_not_found("no picture of " + Params(input).text("app") + " yet"));
}

CallResult run_call_arm(const ArmContext& arm, const ResourceContext& cx) {
  switch (cx.kind) {
    case K::invocation:
      return invocation(arm, cx);
    case K::picture:
      return picture(arm, cx);
    case K::computer_picture:
      return computer_picture(arm, cx);
    case K::run_action:
      return run_action(arm, cx);
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
