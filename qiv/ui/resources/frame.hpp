// The executor's frame: what it checks before any operation runs and what it
// resolves for the arms.
//
//   auto project = QIV_TRY(check_project_route(arm, ref));      // the stored project record
//   auto work = QIV_TRY(operation_project_id(arm.store, ref, project));
//
// Errors are the texts the caller answers with, unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

struct ResourceServices;

// What an arm reaches beyond its reference: the call's context (the host's
// store, hub, chats, approvals and tasks), the executor's registry, routes
// and seams, and the call's stop token. The executor makes one for each call.
struct ArmContext : CallContext {
  // Implicit: a holder of the host or of a call's context passes it where an
  // arm's context is taken.
  ArmContext(Host& host, std::stop_token stop = {});
  ArmContext(const CallContext& call, std::stop_token stop = {});

  ResourceServices& services;
  std::stop_token stop;
};

// What the frame hands every arm.
struct ResourceContext {
  const ResourceRef& ref;
  ResourceOperationKind kind;
  const Json& input;  // null when absent
  ResourceCaller caller;
  Project project;            // the reference's project record
  std::string project_id;     // the project whose folder serves the operation
  std::filesystem::path folder;  // its working folder
};

// The project whose files the chat `session` may reach when a file
// reference names `project`: the chat's own project when the chat is the
// conversation of a live agent of `project` that works in a project made from
// it; none otherwise. A store failure is an error.
[[nodiscard]] std::expected<std::optional<std::string>, UiError> session_record_for_agent(
    store::Store& store, std::string_view project, std::string_view session);

// The reference's location and authority checked against this runtime, its
// chats and its route table; the stored record of the reference's project.
[[nodiscard]] std::expected<Project, UiError> check_project_route(const ArmContext& arm, const ResourceRef& ref);

// The project whose working folder serves the operation.
[[nodiscard]] std::expected<std::string, UiError> operation_project_id(store::Store& store, const ResourceRef& ref,
                                                                       const Project& project);

// The conversation the reference was opened from (found stored by its whole
// id or its one beginning): its whole id, and the project it works in (its
// own, or its checked execution scope's). A reference that names none gives
// no id and the reference's project. "the opening conversation is
// unavailable" for a conversation the store does not hold; a scope that does
// not check fails with its own error.
struct OpeningConversation {
  std::string session;
  std::string project;
};
[[nodiscard]] std::expected<OpeningConversation, UiError> opening_conversation(const ArmContext& arm,
                                                                               const ResourceContext& cx);

// The project of the opening conversation (above).
[[nodiscard]] std::expected<std::string, UiError> opening_project(const ArmContext& arm, const ResourceContext& cx);

// The projects that may hold a record (an artifact, a stored call) the
// reference asks for, in the order they are asked: the opening project, the
// reference's project, then the own projects of the reference's project's
// agents by agent name; each once.
[[nodiscard]] std::expected<std::vector<std::string>, UiError> record_projects(const ArmContext& arm,
                                                                              const ResourceContext& cx);

// The orchestrator of the reference's chat, found open or stored: "which
// chat?", "there is no chat `<id>` here", or "this app runs a single agent"
// for a chat without one.
[[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> chat_orchestrator(
    const ArmContext& arm, const ResourceRef& ref);

// "operation <Name> is not valid for <Kind>"; none when it fits.
std::optional<std::string> kind_refusal(ResourceOperationKind operation, ResourceKind kind);

}  // namespace qiv::ui
