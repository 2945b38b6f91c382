// AgentRuntime: one chat's view of the assembled runtime - the shared
// services of a QivRuntime plus the model client chosen for the chat - and
// the store operations a chat's opening needs (projects and sessions).
//
//   AgentRuntime rt(std::make_shared<QivRuntime>(QIV_TRY(builder.build())));
//   rt.set_model(client);                           // this copy only
//   Project p = QIV_TRY(rt.open_project("Personal"));
//   SessionRecord s = QIV_TRY(rt.new_session(p.id));
//
// Copies share the runtime (store, engine, tiers, lanes) and keep their own
// model client. Store failures come back as the runtime's store error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/project.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/model/client.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/store/store.hpp"

namespace qiv::sdk {

class AgentRuntime {
 public:
  // The model is the runtime's strong tier until set (none for a null
  // runtime, which only a moved-into slot holds).
  explicit AgentRuntime(std::shared_ptr<const QivRuntime> runtime);

  const QivRuntime& runtime() const { return *runtime_; }
  const std::shared_ptr<const QivRuntime>& runtime_handle() const { return runtime_; }
  const std::shared_ptr<store::Store>& store() const { return runtime_->engine()->store(); }
  const model::SharedClient& model() const { return model_; }
  void set_model(model::SharedClient client) { model_ = std::move(client); }

  // The one session whose id begins with `prefix`; none when no session or
  // more than one does.
  [[nodiscard]] std::expected<std::optional<SessionRecord>, RuntimeError> find_session(std::string_view prefix) const;
  // The project's most recently updated session; none without one.
  [[nodiscard]] std::expected<std::optional<SessionRecord>, RuntimeError> latest_session(
      std::string_view project) const;
  // Stores a new session of the project, recording the model choice it was
  // made with when given.
  [[nodiscard]] std::expected<SessionRecord, RuntimeError> new_session(
      std::string_view project, std::optional<std::string> model = std::nullopt) const;
  // Stores a new project.
  [[nodiscard]] std::expected<Project, RuntimeError> create_project(std::string name, std::string target) const;
  // The newest project whose name is `text` or whose id begins with it;
  // otherwise a new project of that name with an empty target.
  [[nodiscard]] std::expected<Project, RuntimeError> open_project(std::string_view text) const;
  // The stored project; none when it is gone.
  [[nodiscard]] std::expected<std::optional<Project>, RuntimeError> read_project(std::string_view id) const;

 private:
  std::shared_ptr<const QivRuntime> runtime_;
  model::SharedClient model_;
};

}  // namespace qiv::sdk
