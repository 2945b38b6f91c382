/*
 * Builds the orchestrator's errors, giving each kind the message a person reads and the fields its
 * debug form shows. Where the text says everything, one helper uses it for both; the errors about
 * a task, agent or project carry the bare id or name beside a worded sentence. Store failures pass
 * through with their causes attached, whether a caller converts them or a guarded transaction does
 * so through from_store_error.
 */
#include "qiv/orchestrate/records/orch_error.hpp"

#include <utility>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"

namespace qiv::orchestrate {
namespace {

// A kind whose text is the one it carries.
OrchError carrying(OrchErrorKind kind, std::string text) {
  // Made before the text is moved into the error; afterwards the string could no longer be relied
  // on to hold it.
  auto fields = ErrorFields::text(text);
  return OrchError(kind, std::move(text), std::move(fields));
}

}  // namespace

std::string_view error_kind_name(OrchErrorKind kind) {
  switch (kind) {
    case OrchErrorKind::NotAllowed: return "NotAllowed";
    case OrchErrorKind::UnknownTask: return "UnknownTask";
    case OrchErrorKind::Store: return "Store";
    case OrchErrorKind::Json: return "Json";
    case OrchErrorKind::UnknownAgent: return "UnknownAgent";
    case OrchErrorKind::Terminated: return "Terminated";
    case OrchErrorKind::Runtime: return "Runtime";
    case OrchErrorKind::Provider: return "Provider";
    case OrchErrorKind::UnknownProject: return "UnknownProject";
  }
  return "Unknown";
}

OrchError orch_refusal(std::string message) { return carrying(OrchErrorKind::NotAllowed, std::move(message)); }
std::unexpected<OrchError> orch_refused(std::string_view message) {
  return std::unexpected(orch_refusal(std::string(message)));
}

OrchError unknown_task_error(std::string_view id) {
  return OrchError(OrchErrorKind::UnknownTask, "no task `" + std::string(id) + "`", ErrorFields::text(id));
}

OrchError unknown_agent_error(std::string_view name) {
  return OrchError(OrchErrorKind::UnknownAgent, "no agent named `" + std::string(name) + "`", ErrorFields::text(name));
}

// The id goes only into the fields. The message is the sentence as given, so the reader sees the
// id only if the caller wrote it there.
OrchError unknown_project_error(std::string_view project, std::string sentence) {
  return OrchError(OrchErrorKind::UnknownProject, std::move(sentence), ErrorFields::text(project));
}

OrchError agent_terminated_error(std::string_view name) {
  return OrchError(OrchErrorKind::Terminated, "agent `" + std::string(name) + "` is terminated",
                   ErrorFields::text(name));
}

OrchError orch_store_error(store::StoreError error) {
  // Taken while the error is still whole: the lines below move its message and causes out.
  auto fields = ErrorFields::form(error.debug());
  OrchError out(OrchErrorKind::Store, std::move(error.message), std::move(fields));
  out.causes = std::move(error.causes);
  return out;
}

OrchError orch_json_error(std::string message) { return carrying(OrchErrorKind::Json, std::move(message)); }

OrchError orch_runtime_error(std::string message) { return carrying(OrchErrorKind::Runtime, std::move(message)); }

OrchError orch_runtime_error(const RuntimeError& error) {
  // form() keeps the runtime error's own debug form, where the string overload carries only a
  // message.
  return OrchError(OrchErrorKind::Runtime, error.message(), ErrorFields::form(runtime_error_debug(error)));
}

OrchError orch_provider_error(std::string message) { return carrying(OrchErrorKind::Provider, std::move(message)); }

// The first parameter holds no value. OrchErrorKind, inside its type, is what brings this
// namespace into the argument-dependent lookup.
OrchError from_store_error(std::type_identity<OrchError>, store::StoreError error) {
  return orch_store_error(std::move(error));
}

}  // namespace qiv::orchestrate
