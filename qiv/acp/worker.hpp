// Work run by another program: the face through which the orchestrator hands
// a whole task to an outside agent program, and the records that cross it.
//
//   auto run = worker->start(std::move(request));   // nothing runs yet
//   WorkerResult result = run.await();               // blocking, on this thread
//
// The run reports a checkpoint {"group", "started", "session"} through
// on_checkpoint: the connector's process (its id and start time) and the
// agent's session, so that a run interrupted by a restart can take its
// session up again and the leftover process can be told from a later one
// that got the same id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qiv/core/json.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::runtime {
class Approvals;
struct HarnessEvent;
}  // namespace qiv::runtime

namespace qiv::acp {

using EventSink = std::function<void(const runtime::HarnessEvent& event)>;

struct WorkerRequest {
  std::optional<Json> checkpoint{};  // the last one kept for this work
  std::string prompt{};
  std::filesystem::path folder{};
  std::shared_ptr<runtime::CancelScope> cancel{};  // never null
  std::function<void(const Json& checkpoint)> on_checkpoint{};
  EventSink events{};
  std::optional<std::string> model{};
  std::shared_ptr<runtime::Approvals> approvals{};
  // Only 1 lets a change whose paths all lie in the folder go unasked.
  std::uint8_t changes_without_asking = 0;
};

struct WorkerOutcome {
  std::optional<std::uint64_t> cost{};  // millionths of a US dollar
  std::string text{};
  bool cancelled = false;
};

using WorkerResult = std::expected<WorkerOutcome, std::string>;

// A started run that has not run yet: await() runs it on the calling thread.
// Dropping it unawaited runs nothing.
class PendingRun {
 public:
  explicit PendingRun(std::function<WorkerResult()> body) : body_(std::move(body)) {}
  [[nodiscard]] WorkerResult await() {
    auto body = std::exchange(body_, {});
    if (!body) return std::unexpected(std::string("the run was already awaited"));
    return body();
  }

 private:
  std::function<WorkerResult()> body_;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string id() const = 0;
  virtual PendingRun start(WorkerRequest request) = 0;
  // The checkpoint's "group" member; none when it is not an object or has none.
  virtual std::optional<Json> group(const Json& checkpoint) const = 0;
};

}  // namespace qiv::acp
