/*
 * Test doubles and helpers for running the orchestrator without real models. ScriptedModels keeps
 * its answers in maps behind one mutex: tests fill them through the setters, the orchestrator
 * reads them through the ModelSource calls, and asked_ and lanes_ log what was requested for tests
 * to inspect. ClientModels builds on its bindings and puts a mock client into them. The helpers
 * script a binding before remaking an agent, open an orchestrator over the scripted models, and
 * flatten a mock client's requests into searchable text.
 */
#include "qiv/orchestrate/execution/execution_test_support.hpp"

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate::testing {

ScriptedModels::ScriptedModels() = default;
ScriptedModels::~ScriptedModels() = default;

std::uint64_t ScriptedModels::capacity_limit(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so repeated questions and keys without a limit show up in asked()
  // too.
  asked_.emplace_back(key);
  auto it = limits_.find(std::string(key));
  return it == limits_.end() ? 1 : it->second;
}

// Knows only what set_token_model stored; a token passed to open_binding is kept per key and does
// not appear here.
std::optional<std::string> ScriptedModels::model_of_token(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = token_models_.find(token);
  if (it == token_models_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t ScriptedModels::token() {
  std::lock_guard lock(mutex_);
  // Increments first, so the first token handed out is 1.
  return ++tokens_;
}

std::expected<ModelBinding, OrchError> ScriptedModels::open_binding(std::string_view key,
                                                                    const std::optional<std::string>& model,
                                                                    std::optional<std::uint64_t> token,
                                                                    std::stop_token) {
  std::function<void()> during;
  {
    // The action is copied out under the lock and run without it, because it may call this
    // object's own setters and the mutex is not recursive. Whatever it changes, such as fail_lanes
    // or bind_as, already counts for the binding being opened.
    std::lock_guard lock(mutex_);
    during = during_bind_;
  }
  if (during) during();
  std::lock_guard lock(mutex_);
  // A failed binding leaves no "bind" entry and no token behind, though the action above has run
  // by then.
  if (lane_error_) return std::unexpected(orch_provider_error(*lane_error_));
  lanes_.push_back("bind " + std::string(key) + " " + model.value_or("-"));
  // An absent token is stored as well, so a later binding without one replaces the earlier token,
  // and token_bound then answers none just as for a key never bound.
  bound_tokens_.insert_or_assign(std::string(key), token);
  // A scripted binding is returned as it is, even when another model was asked for; the log line
  // above still shows the model asked for.
  if (auto it = bindings_.find(key); it != bindings_.end()) return it->second;
  // As the lane table does, a side thread's key opens on its agent's model.
  if (const auto thread = key.find("/thread/"); thread != std::string_view::npos) {
    // The part before "/thread/" is the agent's key: "a/b/thread/t1" falls back to the binding of
    // "a/b".
    if (auto it = bindings_.find(key.substr(0, thread)); it != bindings_.end()) return it->second;
  }
  return ModelBinding{"acct", model.value_or("mock:default"), nullptr, nullptr};
}

std::optional<std::uint64_t> ScriptedModels::token_bound(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = bound_tokens_.find(key);
  if (it == bound_tokens_.end()) return std::nullopt;
  return it->second;
}

void ScriptedModels::bind_as(std::string key, ModelBinding binding) {
  std::lock_guard lock(mutex_);
  bindings_.insert_or_assign(std::move(key), std::move(binding));
}

bool ScriptedModels::binding_current(const ModelBinding& binding) {
  std::lock_guard lock(mutex_);
  // Compares the account alone, so one mark makes the bindings of that account stale whatever
  // their model.
  return !changed_accounts_.contains(binding.account);
}

void ScriptedModels::mark_account_changed(std::string account) {
  std::lock_guard lock(mutex_);
  changed_accounts_.insert(std::move(account));
}

void ScriptedModels::release(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Only logs the call; the scripted binding and the bound token remain for the next opening.
  lanes_.push_back("release " + std::string(key));
}

std::expected<OpenedLane, OrchError> ScriptedModels::lane_open(std::string_view key,
                                                               const std::optional<std::string>& model,
                                                               std::stop_token stop) {
  std::lock_guard lock(mutex_);
  // Tested ahead of the scripted error, so a stopped opening reports "stopped" even while lanes
  // are set to fail, and neither case is logged as "open".
  if (stop.stop_requested()) return std::unexpected(orch_provider_error("stopped"));
  if (lane_error_) return std::unexpected(orch_provider_error(*lane_error_));
  lanes_.push_back("open " + std::string(key) + " " + model.value_or("-"));
  // The log and the result can differ: with set_key_model("k", "m2"), opening "k" for "m1" logs
  // "open k m1" and returns m2.
  if (auto it = key_models_.find(std::string(key)); it != key_models_.end()) return OpenedLane{it->second, {}};
  return OpenedLane{model.value_or("mock:default"), {}};
}

void ScriptedModels::lane_close(std::string_view key) {
  std::lock_guard lock(mutex_);
  lanes_.push_back("close " + std::string(key));
}

std::vector<std::string> ScriptedModels::lanes() const {
  std::lock_guard lock(mutex_);
  return lanes_;
}

void ScriptedModels::during_bind(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  during_bind_ = std::move(action);
}

std::expected<void, OrchError> ScriptedModels::check_spec(std::string_view spec, std::stop_token) {
  std::lock_guard lock(mutex_);
  if (available_.contains(spec)) return {};
  // Starts out refusing each spec, since nothing is available until make_available names it; the
  // match is on the whole spec string.
  return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
}

void ScriptedModels::make_available(std::string spec) {
  std::lock_guard lock(mutex_);
  available_.insert(std::move(spec));
}

void ScriptedModels::fail_lanes(std::string error) {
  std::lock_guard lock(mutex_);
  // Applies to open_binding and lane_open alike, and lasts until heal_lanes.
  lane_error_ = std::move(error);
}

void ScriptedModels::heal_lanes() {
  std::lock_guard lock(mutex_);
  lane_error_.reset();
}

std::optional<std::string> ScriptedModels::model_of_key(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = key_models_.find(std::string(key));
  if (it == key_models_.end()) return std::nullopt;
  return it->second;
}

void ScriptedModels::set_key_model(std::string key, std::string model) {
  std::lock_guard lock(mutex_);
  key_models_[std::move(key)] = std::move(model);
}

void ScriptedModels::set_token_model(std::uint64_t token, std::string model) {
  std::lock_guard lock(mutex_);
  token_models_[token] = std::move(model);
}

void ScriptedModels::set_limit(std::string key, std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  limits_[std::move(key)] = limit;
}

std::vector<std::string> ScriptedModels::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

// One mock client serves all bindings of this source, so its request list mixes the turns of
// different agents.
ClientModels::ClientModels() : client_(std::make_shared<model::MockClient>(model::MockSetup{})) {}

std::expected<ModelBinding, OrchError> ClientModels::open_binding(std::string_view key,
                                                                  const std::optional<std::string>& model,
                                                                  std::optional<std::uint64_t> token,
                                                                  std::stop_token stop) {
  auto binding = QIV_TRY(ScriptedModels::open_binding(key, model, token, stop));
  // Replaces the client even in a binding scripted with bind_as; account, model and session stay
  // as scripted.
  binding.client = client_;
  return binding;
}

std::expected<bool, std::string> KnownPrograms::knows(std::string_view name) { return names_.contains(name); }

std::expected<ModelBinding, OrchError> KnownPrograms::bind(std::string_view name, std::string_view model) {
  if (!names_.contains(name)) return std::unexpected(orch_refusal("unknown program"));
  return ModelBinding{"", std::string(model), nullptr, nullptr};
}

std::shared_ptr<runtime::testing::TestAdapter> tool_family(std::string ns, std::vector<std::string> actions) {
  std::vector<runtime::ActionDescriptor> ds;
  for (auto& a : actions) {
    runtime::ActionDescriptor d;
    d.name = std::move(a);
    ds.push_back(std::move(d));
  }
  return std::make_shared<runtime::testing::TestAdapter>(std::move(ns), std::move(ds));
}

std::string shown_to_model(const model::MockClient& client) {
  std::string shown;
  for (const auto& r : client.requests()) {
    // Tool names end in a space, not a newline, so the first message follows them on the same
    // line: system "S", tool "t" and message "hi" give "S", then "t hi".
    shown += r.system + "\n";
    for (const auto& t : r.tools) shown += t.name + " ";
    for (const auto& m : r.messages) shown += m.content + "\n";
  }
  return shown;
}

// The binding is scripted before the spawn because the spawn is what asks for it, under the
// agent's record id. ASSERT_TRUE only leaves this helper, so a caller that must stop on failure
// has to check for it.
void bind_agent(Orchestrator& orch, ScriptedModels& models, const std::string& name, model::SharedClient client) {
  auto agent = orch.agents().get(name);
  ASSERT_TRUE(agent) << "no agent " << name;
  models.bind_as(agent_record_id(orch.project_id(), name), ModelBinding{"acct", "mock:m", std::move(client), nullptr});
  auto made = spawn_agent(orch, agent->spec);
  ASSERT_TRUE(made) << made.error().full_text();
}

// A failed opening is recorded as a test failure and gives null, so callers check the pointer
// before using it.
std::shared_ptr<Orchestrator> ExecFixture::open_exec(std::uint64_t task_capacity) {
  auto c = config();
  c.models = models_;
  c.runtime_stop = runtime_stop_;
  c.task_capacity = task_capacity;
  auto orch = Orchestrator::open(std::move(c));
  EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
  return orch ? std::move(*orch) : nullptr;
}

}  // namespace qiv::orchestrate::testing
