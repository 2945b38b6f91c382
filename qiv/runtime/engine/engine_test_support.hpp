// Test doubles for the engine's tests: a scriptable adapter, a recording
// guard, a scripted asker, and the store's content services over a
// temporary store root.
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
  explicit FolderBlobs(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  [[nodiscard]] std::expected<std::string, store::StoreError> put(std::string_view bytes) const override {
    if (++puts_ == fail_on_put) return std::unexpected(store::io_error(store::StoreErrorKind::Io, "disk full"));
    const std::string id = blake3_hex(bytes);
    std::ofstream(folder_ / id, std::ios::binary) << bytes;
    return id;
  }
  std::optional<std::filesystem::path> find(std::string_view name) const override {
    auto path = folder_ / std::string(name);
    if (std::filesystem::exists(path)) return path;
    return std::nullopt;
  }
  [[nodiscard]] std::expected<std::string, store::StoreError> read(std::string_view name) const override {
    return store::detail::read_blob(folder_, name);
  }
  int fail_on_put = 0;

 private:
  std::filesystem::path folder_;
  mutable std::atomic<int> puts_{0};
};

class RecordingIndex final : public ArtifactTextIndex {
 public:
  void add_artifact_text(std::string_view, std::string_view artifact_id, std::string_view, std::string_view kind,
                         std::string_view) const override {
    std::lock_guard lock(mutex_);
    added_.push_back(std::string(artifact_id) + ":" + std::string(kind));
  }
  std::vector<std::string> added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> added_;
};

// Records a tool's own publication of its call's final record.
class MapPublications final : public PublicationReader {
 public:
  [[nodiscard]] std::expected<std::optional<Invocation>, store::StoreError> publication(std::string_view project,
                                                                          std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(project) + "/" + std::string(id));
    if (it == map_.end()) return std::optional<Invocation>();
    return it->second;
  }
  void publish(std::string_view project, const Invocation& final_state) {
    std::lock_guard lock(mutex_);
    map_[std::string(project) + "/" + final_state.id] = final_state;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Invocation> map_;
};

// An adapter whose descriptors and behaviour the test sets.
class TestAdapter final : public ToolAdapter {
 public:
  using Behaviour = std::function<ToolResult(std::string_view action, const Json& input, const CallContext&)>;

  TestAdapter(std::string ns, std::vector<ActionDescriptor> descriptors, Behaviour behaviour = {})
      : ns_(std::move(ns)), descriptors_(std::move(descriptors)), behaviour_(std::move(behaviour)) {}

  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override {
    std::lock_guard lock(mutex_);
    return descriptors_;
  }
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override {
    ++calls;
    if (behaviour_) return behaviour_(action, input, context);
    ToolOutput out;
    out.value = Json::object({{"done", std::string(action)}});
    return out;
  }
  void set_descriptors(std::vector<ActionDescriptor> d) {
    std::lock_guard lock(mutex_);
    descriptors_ = std::move(d);
  }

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

  GuardVerdict check(std::string_view, const Json&, const ActionDescriptor&) override {
    log("check");
    return verdict;
  }
  [[nodiscard]] GuardAnswer reserve(std::string_view, const EffectReservation&) override { return answer("reserve", refuse_reserve); }
  [[nodiscard]] GuardAnswer start(std::string_view, const EffectReservation&) override { return answer("start", refuse_start); }
  [[nodiscard]] GuardAnswer finish(std::string_view, const EffectReservation& r) override {
    finished_status = r.invocation().status;
    return answer("finish", refuse_finish);
  }
  [[nodiscard]] GuardAnswer abandon(std::string_view, const EffectReservation&, bool started) override {
    return answer(started ? "abandon(started)" : "abandon", refuse_abandon);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<InvocationStatus> finished_status;

 private:
  void log(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  [[nodiscard]] GuardAnswer answer(std::string e, const std::optional<std::string>& refusal) {
    log(std::move(e));
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Answers from a script, in order; counts the questions. With no answer
// left it waits until stopped.
class ScriptedAsker final : public ApprovalAsker {
 public:
  explicit ScriptedAsker(std::vector<ApprovalDecision> answers = {}) : answers_(std::move(answers)) {}
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    requests.push_back(request);
    if (before_answer) {
      auto hook = before_answer;
      lock.unlock();
      hook();
      lock.lock();
    }
    if (next_ < answers_.size()) return answers_[next_++];
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
    return std::nullopt;
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return requests.size();
  }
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

  EngineServices services() const { return {blobs, index, publications}; }
  std::shared_ptr<Engine> engine(EngineSettings settings = {}) const {
    return std::make_shared<Engine>(store, services(), std::move(settings));
  }
  std::vector<Invocation> invocations(std::string_view project) const {
    return store::store_invocation_list(*store, project).value();
  }
  std::optional<Invocation> invocation(std::string_view project, std::string_view id) const {
    return store::store_invocation_get(*store, project, id).value();
  }
};

}  // namespace qiv::runtime::testing
