/*
 * Lets a test hold calls inside an adapter and release them in an order it picks. A call through
 * gated_adapter enters Gates::pass, logs its start and sleeps until its gate opens or its stop
 * token fires, while the test follows the same log. One mutex guards the gates and the log, and
 * one condition variable serves both, so each change to either has to notify all waiters.
 */
#include "qiv/runtime/harness/harness_test_support.hpp"

namespace qiv::runtime::harness::testing {

ActionDescriptor descriptor(std::string name, RiskTier risk, std::string summary) {
  return ActionDescriptor::make(std::move(name), std::move(summary), risk);
}

StubAdapter::StubAdapter(std::string ns, std::vector<ActionDescriptor> actions, Answer answer)
    : ns_(std::move(ns)), actions_(std::move(actions)), answer_(std::move(answer)) {}

std::string StubAdapter::namespace_name() const { return ns_; }

std::vector<ActionDescriptor> StubAdapter::descriptors() const { return actions_; }

ToolResult StubAdapter::call(std::string_view action, const Json& input, const CallContext& context) const {
  if (answer_) return answer_(action, input, context);
  ToolOutput out;
  out.value = Json::object({{"ok", true}});
  return out;
}

StoreFixture::StoreFixture() {
  auto opened = store::store_open(dir / "store");
  if (!opened) {
    // A fatal gtest assertion cannot be used in a constructor, so a failed open is recorded here
    // and `store` and `engine` stay null.
    ADD_FAILURE() << opened.error().full_text();
    return;
  }
  store = *opened;
  EngineServices services;
  services.blobs = store_blob_store(store);
  engine = std::make_shared<Engine>(store, services);
}

void Gates::open(const std::string& name) {
  std::lock_guard lock(mutex_);
  opened_[name] = true;
  changed_.notify_all();
}

void Gates::open_all() {
  std::lock_guard lock(mutex_);
  all_open_ = true;
  changed_.notify_all();
}

ToolResult Gates::pass(const std::string& name, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  log_.push_back("start " + name);
  changed_.notify_all();
  // The wait returns the predicate's value, so an open gate lets the call through even when a stop
  // was requested. Gates never close again: later calls with the same name pass at once.
  if (!changed_.wait(lock, stop, [&] { return all_open_ || opened_[name]; })) {
    log_.push_back("stopped " + name);
    changed_.notify_all();
    return std::unexpected(ToolError::tool("stopped"));
  }
  log_.push_back("end " + name);
  changed_.notify_all();
  ToolOutput out;
  out.value = Json::object({{"name", name}});
  return out;
}

void Gates::await(const std::string& line) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
}

std::vector<std::string> Gates::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t Gates::position(const std::string& line) const {
  std::lock_guard lock(mutex_);
  // A line that is not in the log gives the log's size, which compares as later than any logged
  // line.
  return static_cast<std::size_t>(std::find(log_.begin(), log_.end(), line) - log_.begin());
}

std::shared_ptr<StubAdapter> gated_adapter(std::shared_ptr<Gates> gates, std::vector<ActionDescriptor> actions) {
  return std::make_shared<StubAdapter>(
      "t", std::move(actions), [gates](std::string_view action, const Json&, const CallContext& cx) {
        // Drops the "t." prefix: action "t.build" waits at gate "build".
        return gates->pass(std::string(action.substr(2)), cx.stop);
      });
}

}  // namespace qiv::runtime::harness::testing
