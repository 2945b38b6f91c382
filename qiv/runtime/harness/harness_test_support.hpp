// Test doubles shared by the harness tests: an adapter whose actions and
// answers a test sets, and a real store with an engine over it in a
// temporary folder. Their bodies are compiled once, in
// harness_test_support.cpp, not again in every test file that uses them.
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

ActionDescriptor descriptor(std::string name, RiskTier risk, std::string summary = "does a thing");

// An adapter of one namespace; its calls answer through `answer` (default:
// {"ok": true}).
class StubAdapter final : public ToolAdapter {
 public:
  using Answer = std::function<ToolResult(std::string_view action, const Json& input, const CallContext& context)>;

  StubAdapter(std::string ns, std::vector<ActionDescriptor> actions, Answer answer = {});

  std::string namespace_name() const override;
  std::vector<ActionDescriptor> descriptors() const override;
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override;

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

  StoreFixture();
};

// Calls that wait until the test opens their gate, and a log of what
// happened in order ("start a", "end a"). A call whose stop is requested
// while it waits fails with "stopped".
class Gates {
 public:
  void open(const std::string& name);
  void open_all();
  [[nodiscard]] ToolResult pass(const std::string& name, std::stop_token stop);
  // Blocks until `line` is in the log.
  void await(const std::string& line);
  std::vector<std::string> log() const;
  std::size_t position(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, bool> opened_;
  bool all_open_ = false;
  std::vector<std::string> log_;
};

// An adapter "t" whose actions t.<word> pass through the gates.
std::shared_ptr<StubAdapter> gated_adapter(std::shared_ptr<Gates> gates, std::vector<ActionDescriptor> actions);

}  // namespace qiv::runtime::harness::testing
