// Test doubles for the engine's tests: a scriptable adapter, a recording
// guard, a scripted asker, and the store's content services over a
// temporary store root. Their bodies are compiled once, in
// engine_test_support.cpp, not again in every test file that uses them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::testing {

using qiv::testing::until;

// Blobs as files named by their BLAKE3 address; the n-th put (1-based) can
// be made to fail.
class FolderBlobs final : public BlobStore {
 public:
  explicit FolderBlobs(std::filesystem::path folder);
  [[nodiscard]] std::expected<std::string, store::StoreError> put(std::string_view bytes) const override;
  std::optional<std::filesystem::path> find(std::string_view name) const override;
  [[nodiscard]] std::expected<std::string, store::StoreError> read(std::string_view name) const override;

  int fail_on_put = 0;

 private:
  std::filesystem::path folder_;
  mutable std::atomic<int> puts_{0};
};

class RecordingIndex final : public ArtifactTextIndex {
 public:
  void add_artifact_text(std::string_view, std::string_view artifact_id, std::string_view, std::string_view kind,
                         std::string_view) const override;
  std::vector<std::string> added() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> added_;
};

// Records a tool's own publication of its call's final record.
class MapPublications final : public PublicationReader {
 public:
  [[nodiscard]] std::expected<std::optional<Invocation>, store::StoreError> publication(
      std::string_view project, std::string_view id) const override;
  void publish(std::string_view project, const Invocation& final_state);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Invocation> map_;
};

// An adapter whose descriptors and behaviour the test sets.
class TestAdapter final : public ToolAdapter {
 public:
  using Behaviour = std::function<ToolResult(std::string_view action, const Json& input, const CallContext&)>;

  TestAdapter(std::string ns, std::vector<ActionDescriptor> descriptors, Behaviour behaviour = {});

  std::string namespace_name() const override;
  std::vector<ActionDescriptor> descriptors() const override;
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override;
  void set_descriptors(std::vector<ActionDescriptor> d);

  mutable std::atomic<int> calls{0};

 private:
  std::string ns_;
  mutable std::mutex mutex_;
  std::vector<ActionDescriptor> descriptors_;
  Behaviour behaviour_;
};

// A guard that answers as told and records what it was asked, in order.
class RecordingGuard final : public ActionGuard {
 public:
  GuardVerdict verdict = GuardVerdict::covered();
  std::optional<std::string> refuse_reserve, refuse_start, refuse_finish, refuse_abandon;

  GuardVerdict check(std::string_view, const Json&, const ActionDescriptor&) override;
  [[nodiscard]] GuardAnswer reserve(std::string_view, const EffectReservation&) override;
  [[nodiscard]] GuardAnswer start(std::string_view, const EffectReservation&) override;
  [[nodiscard]] GuardAnswer finish(std::string_view, const EffectReservation& r) override;
  [[nodiscard]] GuardAnswer abandon(std::string_view, const EffectReservation&, bool started) override;
  std::vector<std::string> events() const;

  std::optional<InvocationStatus> finished_status;

 private:
  void log(std::string e);
  [[nodiscard]] GuardAnswer answer(std::string e, const std::optional<std::string>& refusal);

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Answers from a script, in order; counts the questions. With no answer
// left it waits until stopped.
class ScriptedAsker final : public ApprovalAsker {
 public:
  explicit ScriptedAsker(std::vector<ApprovalDecision> answers = {});
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token stop) override;
  std::size_t asked() const;

  std::function<void()> before_answer;
  std::vector<ApprovalRequest> requests;

 private:
  mutable std::mutex mutex_;
  std::vector<ApprovalDecision> answers_;
  std::size_t next_ = 0;
};

// A store under a temporary root with the content services of a test.
struct StoreFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir / "store").value();
  std::shared_ptr<FolderBlobs> blobs = std::make_shared<FolderBlobs>(store->root() / "objects");
  std::shared_ptr<RecordingIndex> index = std::make_shared<RecordingIndex>();
  std::shared_ptr<MapPublications> publications = std::make_shared<MapPublications>();

  StoreFixture();

  EngineServices services() const;
  std::shared_ptr<Engine> engine(EngineSettings settings = {}) const;
  std::vector<Invocation> invocations(std::string_view project) const;
  std::optional<Invocation> invocation(std::string_view project, std::string_view id) const;
};

}  // namespace qiv::runtime::testing
