/*
 * Each operation goes to the store behind the shared runtime's engine and returns a plain record
 * or an error. Session calls yield an opened session, of which just the record is passed on;
 * project calls fail with a store error, which becomes a RuntimeError here. All of them reach the
 * store through runtime_, so they need a non-null runtime, though construction accepts null.
 */
#include "qiv/sdk/agent_runtime.hpp"

#include "qiv/core/records/uuid.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::sdk {

namespace session = runtime::session;

namespace {

template <typename T>
std::expected<T, RuntimeError> from_store(std::expected<T, store::StoreError> r) {
  if (!r) return std::unexpected(RuntimeError::from_store(r.error()));
  return std::move(*r);
}

std::expected<std::optional<SessionRecord>, RuntimeError> record_of(
    std::expected<std::optional<session::OpenSession>, RuntimeError> opened) {
  // Failure and absence stay apart: an error goes on as an error, while an empty optional is a
  // success that found nothing.
  if (!opened) return std::unexpected(std::move(opened).error());
  if (!*opened) return std::nullopt;
  return std::move((*opened)->record);
}

}  // namespace

// runtime_ is declared before model_ and so is initialised first. The model has to be read from
// runtime_, because the parameter has been moved from by then.
AgentRuntime::AgentRuntime(std::shared_ptr<const QivRuntime> runtime)
    : runtime_(std::move(runtime)), model_(runtime_ ? runtime_->models.strong : nullptr) {}

std::expected<std::optional<SessionRecord>, RuntimeError> AgentRuntime::find_session(std::string_view prefix) const {
  return record_of(session::store_find_session_by_prefix(*store(), prefix));
}

std::expected<std::optional<SessionRecord>, RuntimeError> AgentRuntime::latest_session(
    std::string_view project) const {
  return record_of(session::session_open_latest(*store(), project));
}

std::expected<SessionRecord, RuntimeError> AgentRuntime::new_session(std::string_view project,
                                                                   std::optional<std::string> model) const {
  auto opened =
      session::session_record_insert(*store(), new_uuid_v4(), std::string(project), CarryPolicy{}, std::move(model));
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::move(opened->record);
}

std::expected<Project, RuntimeError> AgentRuntime::create_project(std::string name, std::string target) const {
  auto project = Project::make(std::move(name), std::move(target));
  auto put = store::store_project_put(*store(), project);
  if (!put) return std::unexpected(RuntimeError::from_store(put.error()));
  return project;
}

std::expected<Project, RuntimeError> AgentRuntime::open_project(std::string_view text) const {
  auto found = from_store(store::store_project_find(*store(), text));
  // A failed lookup ends here, so a project is created just when the search worked and found
  // nothing.
  if (!found) return std::unexpected(std::move(found).error());
  if (*found) return std::move(**found);
  return create_project(std::string(text), "");
}

std::expected<std::optional<Project>, RuntimeError> AgentRuntime::read_project(std::string_view id) const {
  return from_store(store::store_project_get(*store(), id));
}

}  // namespace qiv::sdk
