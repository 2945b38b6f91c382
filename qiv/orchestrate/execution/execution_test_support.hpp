// Fixtures of the task execution tests: a scripted model source and an
// orchestrator opened over a real store with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::runtime::testing {
class TestAdapter;
}  // namespace qiv::runtime::testing

namespace qiv::orchestrate::testing {

// Answers the limits it was given (1 for a key it was not given) and counts
// the questions.
class ScriptedModels : public ModelSource {
 public:
  ScriptedModels();
  ~ScriptedModels() override;

  std::uint64_t capacity_limit(std::string_view key) override;
  std::optional<std::string> model_of_token(std::uint64_t token) override;
  std::uint64_t token() override;
  // Binds account "acct" and the model asked for (or "mock:default") unless
  // told to fail; a key given its own binding gets that one, and a side
  // thread's key without one its agent's.
  [[nodiscard]] std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::optional<std::uint64_t> token, std::stop_token) override;
  // The token the last binding under `key` was opened with.
  std::optional<std::uint64_t> token_bound(std::string_view key) const;
  void release(std::string_view key) override;
  // The binding the next making of the agent under `key` gets.
  void bind_as(std::string key, ModelBinding binding);
  // False for a binding of an account that was marked changed.
  bool binding_current(const ModelBinding& binding) override;
  void mark_account_changed(std::string account);

  // Opens with "<model or mock:default>", or the model set for the key
  // (set_key_model), unless told to fail.
  [[nodiscard]] std::expected<OpenedLane, OrchError> lane_open(std::string_view key, const std::optional<std::string>& model,
                                                 std::stop_token stop) override;
  void lane_close(std::string_view key) override;
  std::vector<std::string> lanes() const;
  // Runs while a binding opens, with no lock of the orchestrator held: what
  // others do while an agent is being made.
  void during_bind(std::function<void()> action);
  // Passes the specs it was told are available.
  [[nodiscard]] std::expected<void, OrchError> check_spec(std::string_view spec, std::stop_token) override;
  void make_available(std::string spec);
  void fail_lanes(std::string error);
  void heal_lanes();

  std::optional<std::string> model_of_key(std::string_view key) override;
  void set_key_model(std::string key, std::string model);

  void set_token_model(std::uint64_t token, std::string model);
  void set_limit(std::string key, std::uint64_t limit);
  std::vector<std::string> asked() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> limits_;
  std::vector<std::string> asked_;
  std::map<std::uint64_t, std::string> token_models_;
  std::map<std::string, std::string> key_models_;
  std::vector<std::string> lanes_;
  std::uint64_t tokens_ = 0;
  std::optional<std::string> lane_error_;
  std::function<void()> during_bind_;
  std::map<std::string, ModelBinding, std::less<>> bindings_;
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> bound_tokens_;
  std::set<std::string, std::less<>> available_;
  std::set<std::string, std::less<>> changed_accounts_;
};

// Binds as the scripted source does, with a mock client behind each lease.
class ClientModels final : public ScriptedModels {
 public:
  ClientModels();
  [[nodiscard]] std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::optional<std::uint64_t> token, std::stop_token stop) override;
  model::SharedClient client_;
};

// A registry of agent programs that knows the programs it is given and
// binds an agent on one to no client (no turn runs it).
class KnownPrograms final : public AgentPrograms {
 public:
  explicit KnownPrograms(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  [[nodiscard]] std::expected<bool, std::string> knows(std::string_view name) override;
  [[nodiscard]] std::expected<ModelBinding, OrchError> bind(std::string_view name, std::string_view model) override;

 private:
  const std::set<std::string, std::less<>> names_;
};

// A tool family: the namespace's adapter offering the named actions
// (qiv/runtime/engine/engine_test_support.hpp has the adapter).
std::shared_ptr<runtime::testing::TestAdapter> tool_family(std::string ns, std::vector<std::string> actions);

// Everything the client's model was shown: the system text, the tool names
// and the messages of each request it was sent.
std::string shown_to_model(const model::MockClient& client);

// Makes the project's agent `name` again, as a model change does, bound to
// `client` as model "mock:m" of account "acct".
void bind_agent(Orchestrator& orch, ScriptedModels& models, const std::string& name, model::SharedClient client);

class ExecFixture : public OrchFixture {
 protected:
  std::shared_ptr<Orchestrator> open_exec(std::uint64_t task_capacity = kDefaultTaskCapacity);

  std::shared_ptr<ScriptedModels> models_ = std::make_shared<ScriptedModels>();
  std::shared_ptr<runtime::CancelScope> runtime_stop_ = runtime::CancelScope::make();
};

}  // namespace qiv::orchestrate::testing
