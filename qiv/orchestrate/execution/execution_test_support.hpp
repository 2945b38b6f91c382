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
#include "qiv/orchestrate/execution/model_source.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::orchestrate::testing {

// Answers the limits it was given (1 for a key it was not given) and counts
// the questions.
class ScriptedModels : public ModelSource {
 public:
  std::uint64_t capacity_limit(std::string_view key) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(key);
    auto it = limits_.find(std::string(key));
    return it == limits_.end() ? 1 : it->second;
  }

  std::optional<std::string> model_of_token(std::uint64_t token) override {
    std::lock_guard lock(mutex_);
    auto it = token_models_.find(token);
    if (it == token_models_.end()) return std::nullopt;
    return it->second;
  }

  std::uint64_t token() override {
    std::lock_guard lock(mutex_);
    return ++tokens_;
  }
  // Binds account "acct" and the model asked for (or "mock:default") unless
  // told to fail.
  std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::stop_token) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      during = during_bind_;
    }
    if (during) during();
    std::lock_guard lock(mutex_);
    if (lane_error_) return std::unexpected(orch_provider_error(*lane_error_));
    lanes_.push_back("bind " + std::string(key) + " " + model.value_or("-"));
    return ModelBinding{"acct", model.value_or("mock:default"), nullptr, nullptr};
  }
  void release(std::string_view key) override {
    std::lock_guard lock(mutex_);
    lanes_.push_back("release " + std::string(key));
  }

  // Opens with "<model or mock:default>" unless told to fail.
  std::expected<OpenedLane, OrchError> lane_open(std::string_view key, const std::optional<std::string>& model,
                                                 std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return std::unexpected(orch_provider_error("stopped"));
    if (lane_error_) return std::unexpected(orch_provider_error(*lane_error_));
    lanes_.push_back("open " + std::string(key) + " " + model.value_or("-"));
    return OpenedLane{model.value_or("mock:default"), {}};
  }
  void lane_close(std::string_view key) override {
    std::lock_guard lock(mutex_);
    lanes_.push_back("close " + std::string(key));
  }
  std::vector<std::string> lanes() const {
    std::lock_guard lock(mutex_);
    return lanes_;
  }
  // Runs while a binding opens, with no lock of the orchestrator held: what
  // others do while an agent is being made.
  void during_bind(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    during_bind_ = std::move(action);
  }
  // Passes the specs it was told are available.
  std::expected<void, OrchError> check_spec(std::string_view spec, std::stop_token) override {
    std::lock_guard lock(mutex_);
    if (available_.contains(spec)) return {};
    return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
  }
  void make_available(std::string spec) {
    std::lock_guard lock(mutex_);
    available_.insert(std::move(spec));
  }
  void fail_lanes(std::string error) {
    std::lock_guard lock(mutex_);
    lane_error_ = std::move(error);
  }
  void heal_lanes() {
    std::lock_guard lock(mutex_);
    lane_error_.reset();
  }

  std::optional<std::string> model_of_key(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = key_models_.find(std::string(key));
    if (it == key_models_.end()) return std::nullopt;
    return it->second;
  }
  void set_key_model(std::string key, std::string model) {
    std::lock_guard lock(mutex_);
    key_models_[std::move(key)] = std::move(model);
  }

  void set_token_model(std::uint64_t token, std::string model) {
    std::lock_guard lock(mutex_);
    token_models_[token] = std::move(model);
  }
  void set_limit(std::string key, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    limits_[std::move(key)] = limit;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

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
  std::set<std::string, std::less<>> available_;
};

// Binds as the scripted source does, with a mock client behind each lease.
class ClientModels final : public ScriptedModels {
 public:
  std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::stop_token stop) override {
    auto binding = QIV_TRY(ScriptedModels::open_binding(key, model, stop));
    binding.client = client_;
    return binding;
  }
  model::SharedClient client_ = std::make_shared<model::MockClient>(model::MockSetup{});
};

// A tool family: the namespace's adapter offering the named actions.
inline std::shared_ptr<runtime::testing::TestAdapter> tool_family(std::string ns, std::vector<std::string> actions) {
  std::vector<runtime::ActionDescriptor> ds;
  for (auto& a : actions) {
    runtime::ActionDescriptor d;
    d.name = std::move(a);
    ds.push_back(std::move(d));
  }
  return std::make_shared<runtime::testing::TestAdapter>(std::move(ns), std::move(ds));
}

class ExecFixture : public OrchFixture {
 protected:
  std::shared_ptr<Orchestrator> open_exec(std::uint64_t task_capacity = kDefaultTaskCapacity) {
    auto c = config();
    c.models = models_;
    c.runtime_stop = runtime_stop_;
    c.task_capacity = task_capacity;
    auto orch = Orchestrator::open(std::move(c));
    EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
    return orch ? std::move(*orch) : nullptr;
  }

  std::shared_ptr<ScriptedModels> models_ = std::make_shared<ScriptedModels>();
  std::shared_ptr<runtime::CancelScope> runtime_stop_ = runtime::CancelScope::make();
};

}  // namespace qiv::orchestrate::testing
