/*
 * Takes a resource operation from its raw parameters to the answer of the arm that handles it.
 * resource_call reads the typed ref and operation and passes them on with the stamped caller;
 * run_resource_operation resolves project and folder into one ResourceContext, and dispatch_arm
 * picks the arm by operation kind. Failures travel back as the unexpected side of CallResult, so
 * an arm starts only with a resolved context. Subscriptions are handled here directly and change
 * the registry held by the services. The request keys are computed from their arguments alone, so
 * a repeated request gets the same key.
 */
#include "qiv/ui/resources/executor.hpp"

#include <condition_variable>
#include <mutex>

#include "qiv/core/digest.hpp"
#include "qiv/core/record.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/agent_arms.hpp"
#include "qiv/ui/resources/agent_folder.hpp"
#include "qiv/ui/resources/agent_task_arms.hpp"
#include "qiv/ui/resources/artifact_arms.hpp"
#include "qiv/ui/resources/automation_arms.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/resources/browser_arms.hpp"
#include "qiv/ui/resources/board_arms.hpp"
#include "qiv/ui/resources/file_arms.hpp"
#include "qiv/ui/resources/extension_arm.hpp"
#include "qiv/ui/resources/focus_arm.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/grant_arms.hpp"
#include "qiv/ui/resources/process_arms.hpp"
#include "qiv/ui/resources/skill_arms.hpp"
#include "qiv/ui/resources/project_arms.hpp"
#include "qiv/ui/resources/schedule_arms.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/resources/usage_arm.hpp"
#include "qiv/ui/resources/webhook_arms.hpp"
#include "qiv/ui/resources/work_arms.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

// The project comes from the resolved context and not from the ref's location, because the two can
// differ for a file reached through an agent's conversation. An empty id becomes "*", so a
// subscription to the files of project p is filed under {file, p, "*"}.
ResourceKey subscription_key(const ResourceContext& cx) {
  return {cx.ref.kind, cx.project_id, cx.ref.id.empty() ? std::string("*") : cx.ref.id};
}

// Expects a context that has passed the frame, since the checks are not repeated here. A case that
// breaks out of the switch ends in the "not built" error below.
CallResult dispatch_arm(const ArmContext& arm, const ResourceContext& cx) {
  switch (cx.kind) {
    case K::subscribe:
      arm.services.registry.insert(subscription_key(cx), cx.ref);
      return Json::object();
    case K::unsubscribe:
      // Removal goes by the ref itself and not by a computed key, and a ref that was never
      // subscribed still gets the empty object as its answer.
      arm.services.registry.remove_matching(cx.ref);
      // File refs alone have views to close. The hook is optional, and calling an empty
      // std::function would throw, so it is tested first.
      if (cx.ref.kind == ResourceKind::file && arm.services.close_file_views) {
        arm.services.close_file_views(cx.ref);
      }
      return Json::object();
    case K::terminal_open: {
      // Opening a terminal goes through a hook of the services, unlike the other terminal
      // operations, which share one arm. Where no hook is set, the operation answers that it is
      // not built.
      const auto& open = arm.services.terminal_open;
      if (!open) break;
      return open(arm, cx);
    }
    case K::terminal_read:
    case K::terminal_write:
    case K::terminal_resize:
    case K::terminal_close:
      return run_terminal_arm(arm, cx);
    case K::files:
    case K::file_write:
    case K::file_version:
    case K::file_open:
    case K::file_media:
    case K::file_snapshot_open:
    case K::file_snapshot_status:
    case K::file_snapshot_chunk:
    case K::file_snapshot_cancel:
    case K::file_snapshot_close:
    case K::file_read:
    case K::file_edit:
    case K::file_probe:
    case K::file_restore:
    case K::upload_parts:
    case K::upload_add:
    case K::upload_cancel:
      return run_file_arm(arm, cx);
    case K::workspace:
    case K::state:
    case K::call_detail:
    case K::graph:
    case K::task_call:
    case K::orch_events:
    case K::task_trace:
    case K::task:
    case K::agents:
      return run_project_arm(arm, cx);
    case K::work_admit:
    case K::work_receipt:
    case K::work_execute:
    case K::work_list:
    case K::work_get:
    case K::work_answer:
    case K::work_cancel:
    case K::work_archive:
    case K::work_resolve:
      return run_work_arm(arm, cx);
    case K::automations:
    case K::automation_history:
    case K::automation_preview:
    case K::automation_validate:
    case K::automation_save:
    case K::automation_layout:
    case K::automation_run:
    case K::automation_begin_start:
    case K::automation_acknowledge_start:
    case K::automation_get:
    case K::automation_prepare:
    case K::automation_activate:
    case K::automation_pause:
    case K::automation_revoke:
    case K::automation_start:
    case K::automation_cancel_start:
    case K::automation_preview_inputs:
    case K::automation_execution:
      return run_automation_arm(arm, cx);
    case K::board:
    case K::board_add:
    case K::board_change:
    case K::board_remove:
    case K::board_give:
    case K::board_rename:
    case K::board_delete:
      return run_board_arm(arm, cx);
    case K::grants:
    case K::grant_remove:
      return run_grant_arm(arm, cx);
    case K::suspend_agent:
    case K::resume_agent:
    case K::terminate_agent:
    case K::message_agent:
    case K::agent_conversations:
    case K::agent_conversation_start:
    case K::profiles:
    case K::tools:
    case K::models:
      return run_agent_arm(arm, cx);
    case K::invocation:
    case K::picture:
    case K::computer_picture:
    case K::run_action:
      return run_call_arm(arm, cx);
    case K::usage:
      return run_usage_arm(arm, cx);
    case K::focus:
      return run_focus_arm(arm, cx);
    case K::extension:
      return run_extension_arm(arm, cx);
    case K::artifacts:
    case K::artifact:
      return run_artifact_arm(arm, cx);
    case K::agent_folder:
      return run_agent_folder_arm(arm, cx);
    case K::processes:
    case K::process_output:
    case K::process_stop:
      return run_process_arm(arm, cx);
    case K::skills:
    case K::skill_packages:
    case K::skill_package_install:
    case K::skill_package_remove:
      return run_skill_arm(arm, cx);
    case K::spawn_agent:
    case K::create_agent:
    case K::submit_task:
    case K::cancel_task:
    case K::retry_task:
      return run_agent_task_arm(arm, cx);
    case K::schedules:
    case K::schedule:
    case K::unschedule:
    case K::schedule_pause:
    case K::schedule_resume:
    case K::schedule_run:
      return run_schedule_arm(arm, cx);
    case K::browser_open:
    case K::browser_snapshot:
    case K::browser_navigate:
    case K::browser_resize:
    case K::browser_pointer:
    case K::browser_key:
    case K::browser_text:
    case K::browser_wheel:
    case K::browser_back:
    case K::browser_reload:
    case K::browser_stop:
    case K::browser_close:
      return run_browser_arm(arm, cx);
    case K::webhook_setup:
    case K::webhook_get:
    case K::webhook_probe:
      return run_webhook_arm(arm, cx);
    // Because of this default, a newly added operation kind compiles without a case and shows up
    // as an error answer at run time. Add its case above together with the arm.
    default:
      break;
  }
  return std::unexpected(operation_not_built(cx.kind));
}

// The prefix stays outside the digest, so a chat-create key and a chat-turn key can never be
// equal. The digest covers the printed JSON, so a change in how the parts are printed or ordered
// changes the keys and breaks the match with those already stored.
std::string hex_key(std::string_view prefix, const Json& parts) { return std::string(prefix) + sha256_hex(print_json(parts)); }

}  // namespace

// The whole location is part of the key, so the same request id sent in two chats names two
// different creations.
std::string creation_key(const ResourceLocation& location, std::string_view request_id) {
  return hex_key("chat-create:", Json::array({rec::write_value(location), std::string(request_id)}));
}

// An absent thread is written as null and not left out, so the array has three parts either way,
// and a turn without a thread has a different key from one that names a thread.
std::string chat_turn_key(const ResourceLocation& location, std::string_view request_id,
                          const std::optional<std::string>& thread) {
  return hex_key("chat-turn:", Json::array({rec::write_value(location), std::string(request_id),
                                            thread ? Json(*thread) : Json(nullptr)}));
}

// Answers person or other, never forwarded: a caller that forwards for another runtime has to pass
// that value to run_resource_operation itself.
ResourceCaller stamped_caller(const Json& params) {
  return Params(params).flag("_person") ? ResourceCaller::person : ResourceCaller::other;
}

CallResult run_resource_operation(const CallContext& call, const ResourceRef& ref, const ResourceOperation& operation,
                                  ResourceCaller caller, std::stop_token stop) {
  // Needs just the two kinds, so a mismatch is answered before the arm context is built or the
  // store is read.
  if (auto refused = kind_refusal(operation.kind, ref.kind)) return std::unexpected(std::move(*refused));
  const ArmContext arm(call, std::move(stop));
  auto project = check_project_route(arm, ref);
  if (!project) return std::unexpected(std::move(project).error());
  // The project the operation works in may differ from the one the route check found, so the
  // context below carries both, and the folder is looked up for this one.
  auto project_id = operation_project_id(arm.store, ref, *project);
  if (!project_id) return std::unexpected(std::move(project_id).error());
  auto folder = runtime::project_workspace(arm.store, *project_id);
  if (!folder) return std::unexpected(folder.error());
  // The values are given by position and must follow the field order of ResourceContext. The id
  // and the folder are moved from here, so read them from cx afterwards.
  const ResourceContext cx{ref,      operation.kind,          operation.input, caller,
                           *project, std::move(*project_id), std::move(*folder)};
  return dispatch_arm(arm, cx);
}

CallResult resource_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  // The ref is read before the operation, so a call that lacks both gets the error about the ref.
  auto ref = p.typed<ResourceRef>("ref");
  if (!ref) return std::unexpected(std::move(ref).error());
  auto operation = p.typed<ResourceOperation>("operation");
  if (!operation) return std::unexpected(std::move(operation).error());
  return run_resource_operation(call, *ref, *operation, stamped_caller(params), std::move(stop));
}

}  // namespace qiv::ui
