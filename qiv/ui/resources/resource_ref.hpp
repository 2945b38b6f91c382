// The resource model: which resource of which runtime, project and chat a
// page or another runtime names, and which of the 121 operations it asks for.
//
//   auto ref = rec::read<ResourceRef>(params["ref"]);        // both object and array forms
//   auto op = rec::read<ResourceOperation>(params["operation"]);
//   std::string_view shown = operation_display_name(op->kind);  // "TerminalOpen"
//   bool fits = operation_fits(op->kind, ref->kind);
//
// Objects skip unknown keys and refuse a key given twice; the array forms may
// leave trailing defaulted fields off; a kind is a string or an object with
// that one key and a null value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::ui {

// All three fields must be present in JSON. An empty session is accepted, but leaving the key out
// fails with a missing field error.
struct ResourceLocation {
  // The runtime that holds the resource, which need not be the one asking; a project route that
  // names another runtime here is refused.
  std::string runtime;
  // For a project route this is the id of the copy held by the serving runtime, not the project's
  // id at the origin.
  std::string project;
  std::string session;  // the chat that opened the resource; may be empty
  friend bool operator==(const ResourceLocation&, const ResourceLocation&) = default;
};

// The value doubles as an index into the JSON names below and the display names in
// resource_ref.cpp, so a new kind goes at the same position in all three, and kResourceKindCount
// grows with it.
enum class ResourceKind : std::uint8_t { terminal, file, process, artifact, invocation, browser, picture, extension, project };

// Carries no data: access rests on the chat named in the ref's location.
struct ChatAuthority {
  friend bool operator==(const ChatAuthority&, const ChatAuthority&) = default;
};
struct ProjectAuthority {
  // The key of the route in the runtime's route table; the origin and source project are kept
  // there, not in the ref.
  std::string route;
  friend bool operator==(const ProjectAuthority&, const ProjectAuthority&) = default;
};
// Chat stands first, so a default-constructed authority is the chat's. is_chat and the omission of
// a default authority in JSON both depend on that order.
struct ResourceAuthority : std::variant<ChatAuthority, ProjectAuthority> {
  using variant::variant;
  bool is_chat() const { return index() == 0; }
  // The route of a project authority; none for the chat's.
  const ProjectAuthority* route() const { return std::get_if<ProjectAuthority>(this); }
};

// Equality covers the authority too, so the same Terminal reached through a chat and through a
// route gives two unequal refs.
struct ResourceRef {
  ResourceLocation location;
  ResourceKind kind = ResourceKind::terminal;
  // Empty when the JSON leaves it out. A request for a new project route must leave it empty, as
  // the Terminal does not exist yet.
  std::string id;
  ResourceAuthority authority;
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// The operations in index order; the index is what the executor switches on.
enum class ResourceOperationKind : std::uint8_t {
  // Operations of a family sit side by side because operation_fits tests ranges of positions: 2 to
  // 6 are the Terminal's, 10 to 26 the files'. Moving an enumerator across such an edge changes
  // the kinds that accept it, and the JSON names below must move with it.
  subscribe, unsubscribe, terminal_open, terminal_read, terminal_write, terminal_resize, terminal_close, processes,
  process_output, process_stop, files, file_read, file_write, file_edit, file_media, file_snapshot_open,
  file_snapshot_status, file_snapshot_cancel, file_snapshot_chunk, file_snapshot_close, file_probe, file_version,
  file_restore, upload_parts, upload_add, upload_cancel, file_open, workspace, state, call_detail, graph, task_trace,
  task, task_call, orch_events, agents, spawn_agent, create_agent, submit_task, automations, automation_get,
  automation_history, automation_preview, automation_start, webhook_setup, webhook_get, webhook_probe,
  automation_revoke, automation_save, automation_layout, automation_prepare, automation_activate, automation_pause,
  automation_run, automation_cancel_start, automation_validate, automation_preview_inputs, automation_begin_start,
  automation_acknowledge_start, automation_execution, work_admit, work_receipt, work_execute, work_list, work_get,
  work_answer, work_cancel, work_archive, work_resolve, cancel_task, retry_task, schedules, schedule, unschedule,
  schedule_pause, schedule_resume, schedule_run, board, board_add, board_change, board_remove, board_give,
  board_rename, board_delete, suspend_agent, resume_agent, terminate_agent, message_agent, agent_conversations,
  agent_conversation_start, agent_folder, profiles, grants, grant_remove, skills, skill_packages,
  skill_package_install, skill_package_remove, tools, models, usage, artifacts, artifact, invocation, picture,
  computer_picture, run_action, focus, extension, browser_open, browser_snapshot, browser_navigate, browser_resize,
  browser_pointer, browser_key, browser_text, browser_wheel, browser_back, browser_reload, browser_stop,
  browser_close,
};
// One more than the value of browser_close, which is 120. It changes together with the enum and
// the list of names.
inline constexpr std::size_t kResourceOperationCount = 121;
inline constexpr std::size_t kResourceKindCount = 9;

// Reading one checks only the kind's name. The input is kept as whatever JSON came, and whether
// the operation suits the ref's kind is a separate question for operation_fits.
struct ResourceOperation {
  ResourceOperationKind kind = ResourceOperationKind::subscribe;
  Json input;  // null when absent
  friend bool operator==(const ResourceOperation&, const ResourceOperation&) = default;
};

// "Terminal", "File", ...
std::string_view kind_display_name(ResourceKind kind);
// The JSON name with each word capitalised and the underscores removed.
std::string operation_display_name(ResourceOperationKind kind);
// "operation <Name> is not built yet": the answer of an operation this
// program has nothing to run with.
std::string operation_not_built(ResourceOperationKind kind);
// The view points into a constant table and stays valid for the whole run. The index is not range
// checked, so pass only real enumerators.
std::string_view operation_name(ResourceOperationKind kind);
// Whether the operation applies to a resource of that kind.
bool operation_fits(ResourceOperationKind operation, ResourceKind kind);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::ResourceLocation> {
  // This name shows up in error texts, as in `expected struct ResourceLocation with 3 elements`.
  static constexpr std::string_view name = "ResourceLocation";
  // The order here is also the order of the array form: `["r1","p1","s1"]` is runtime, project,
  // session.
  static constexpr auto fields = Table{required("runtime", &qiv::ui::ResourceLocation::runtime),
                                       required("project", &qiv::ui::ResourceLocation::project),
                                       required("session", &qiv::ui::ResourceLocation::session)};
};

template <>
struct qiv::rec::EnumForm<qiv::ui::ResourceKind> {
  // Matched exactly, so `Terminal` with a capital is refused, and the error lists the names in
  // this order.
  static constexpr std::string_view names[] = {"terminal", "file",    "process",   "artifact", "invocation",
                                               "browser",  "picture", "extension", "project"};
};

template <>
struct qiv::rec::Form<qiv::ui::ProjectAuthority> {
  // The qualified name marks this as one alternative of the authority union.
  static constexpr std::string_view name = "ResourceAuthority::Project";
  static constexpr auto fields = Table{required("route", &qiv::ui::ProjectAuthority::route)};
};

template <>
struct qiv::rec::UnionForm<qiv::ui::ResourceAuthority> {
  static constexpr std::string_view name = "ResourceAuthority";
  // The tag sits in the same object as the alternative's own fields:
  // `{"scope":"project","route":"r9"}`. With scope `project` the route is required; with `chat`
  // the object needs nothing more.
  static constexpr Tagging tagging = internal_tag("scope");
  static constexpr auto variants =
      Table{variant<qiv::ui::ChatAuthority>("chat"), variant<qiv::ui::ProjectAuthority>("project")};
};

template <>
struct qiv::rec::Form<qiv::ui::ResourceRef> {
  static constexpr std::string_view name = "ResourceRef";
  // An absent id is written back as an empty string, whereas a chat authority is left out even if
  // the input spelled it out, so text read and written again can differ from the original. In the
  // array form the last two may be dropped, giving two to four elements.
  static constexpr auto fields = Table{required("location", &qiv::ui::ResourceRef::location),
                                       required("kind", &qiv::ui::ResourceRef::kind),
                                       defaulted("id", &qiv::ui::ResourceRef::id, always),
                                       defaulted("authority", &qiv::ui::ResourceRef::authority,
                                                      omit_when_default)};
};

template <>
struct qiv::rec::EnumForm<qiv::ui::ResourceOperationKind> {
  // Position for position the same as the enumerators, since operation_name indexes this list by
  // the enum value.
  static constexpr std::string_view names[] = {
      "subscribe", "unsubscribe", "terminal_open", "terminal_read", "terminal_write", "terminal_resize",
      "terminal_close", "processes", "process_output", "process_stop", "files", "file_read", "file_write",
      "file_edit", "file_media", "file_snapshot_open", "file_snapshot_status", "file_snapshot_cancel",
      "file_snapshot_chunk", "file_snapshot_close", "file_probe", "file_version", "file_restore", "upload_parts",
      "upload_add", "upload_cancel", "file_open", "workspace", "state", "call_detail", "graph", "task_trace", "task",
      "task_call", "orch_events", "agents", "spawn_agent", "create_agent", "submit_task", "automations",
      "automation_get", "automation_history", "automation_preview", "automation_start", "webhook_setup",
      "webhook_get", "webhook_probe", "automation_revoke", "automation_save", "automation_layout",
      "automation_prepare", "automation_activate", "automation_pause", "automation_run", "automation_cancel_start",
      "automation_validate", "automation_preview_inputs", "automation_begin_start", "automation_acknowledge_start",
      "automation_execution", "work_admit", "work_receipt", "work_execute", "work_list", "work_get", "work_answer",
      "work_cancel", "work_archive", "work_resolve", "cancel_task", "retry_task", "schedules", "schedule",
      "unschedule", "schedule_pause", "schedule_resume", "schedule_run", "board", "board_add", "board_change",
      "board_remove", "board_give", "board_rename", "board_delete", "suspend_agent", "resume_agent",
      "terminate_agent", "message_agent", "agent_conversations", "agent_conversation_start", "agent_folder",
      "profiles", "grants", "grant_remove", "skills", "skill_packages", "skill_package_install",
      "skill_package_remove", "tools", "models", "usage", "artifacts", "artifact", "invocation", "picture",
      "computer_picture", "run_action", "focus", "extension", "browser_open", "browser_snapshot", "browser_navigate",
      "browser_resize", "browser_pointer", "browser_key", "browser_text", "browser_wheel", "browser_back",
      "browser_reload", "browser_stop", "browser_close"};
  // Compares the length only: a forgotten or extra name stops the build, but two swapped names do
  // not, so the order is kept by hand.
  static_assert(std::size(names) == qiv::ui::kResourceOperationCount);
};

template <>
struct qiv::rec::Form<qiv::ui::ResourceOperation> {
  static constexpr std::string_view name = "ResourceOperation";
  // The input is always written, so `{"kind":"state"}` comes back with `"input":null`, and an
  // absent input cannot be told from a null one.
  static constexpr auto fields = Table{required("kind", &qiv::ui::ResourceOperation::kind),
                                       defaulted("input", &qiv::ui::ResourceOperation::input, always)};
};

// Compiled once, in resource_ref.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::ui::ResourceLocation);
// Types listed here each have a QIV_RECORD_DEFINE in resource_ref.cpp, and the two lists change
// together. ResourceOperation is in neither.
QIV_RECORD_OUT_OF_LINE(qiv::ui::ProjectAuthority);
QIV_RECORD_OUT_OF_LINE(qiv::ui::ResourceAuthority);
QIV_RECORD_OUT_OF_LINE(qiv::ui::ResourceRef);
