// Test doubles shared by the harness tests: an adapter whose actions and
// answers a test sets, and a real store with an engine over it in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include "qiv/core/digest.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::harness::testing {

inline ActionDescriptor descriptor(std::string name, RiskTier risk, std::string summary = "does a thing") {
  return ActionDescriptor::make(std::move(name), std::move(summary), risk);
}

// An adapter of one namespace; its calls answer through `answer` (default:
// {"ok": true}).
class StubAdapter final : public ToolAdapter {
 public:
  using Answer = std::function<ToolResult(std::string_view action, const Json& input, const CallContext& context)>;

  StubAdapter(std::string ns, std::vector<ActionDescriptor> actions, Answer answer = {})
      : ns_(std::move(ns)), actions_(std::move(actions)), answer_(std::move(answer)) {}

  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override { return actions_; }
  ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override {
    if (answer_) return answer_(action, input, context);
    ToolOutput out;
    out.value = Json::object({{"ok", true}});
    return out;
  }

 private:
  std::string ns_;
  std::vector<ActionDescriptor> actions_;
  Answer answer_;
};

// A store in a temporary folder and an engine over it that keeps blobs.
struct StoreFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Engine> engine;

  StoreFixture() {
    auto opened = store::store_open(dir / "store");
    if (!opened) {
      ADD_FAILURE() << opened.error().full_text();
      return;
    }
    store = *opened;
    EngineServices services;
    services.blobs = store_blob_store(store);
    engine = std::make_shared<Engine>(store, services);
  }
};

// Calls that wait until the test opens their gate, and a log of what
// happened in order ("start a", "end a"). A call whose stop is requested
// while it waits fails with "stopped".
class Gates {
 public:
  void open(const std::string& name) {
    std::lock_guard lock(mutex_);
    opened_[name] = true;
    changed_.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex_);
    all_open_ = true;
    changed_.notify_all();
  }
  ToolResult pass(const std::string& name, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    log_.push_back("start " + name);
    changed_.notify_all();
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
  // Blocks until `line` is in the log.
  void await(const std::string& line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t position(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::find(log_.begin(), log_.end(), line) - log_.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, bool> opened_;
  bool all_open_ = false;
  std::vector<std::string> log_;
};

// An adapter "t" whose actions t.<word> pass through the gates.
inline std::shared_ptr<StubAdapter> gated_adapter(std::shared_ptr<Gates> gates,
                                                  std::vector<ActionDescriptor> actions) {
  return std::make_shared<StubAdapter>(
      "t", std::move(actions), [gates](std::string_view action, const Json&, const CallContext& cx) {
        return gates->pass(std::string(action.substr(2)), cx.stop);
      });
}

}  // namespace qiv::runtime::harness::testing
