// Who runs a piece of work, so that it never runs twice at once. Whether
// the process recorded as a task's or a turn's owner still runs is
// process_owner_alive's answer (qiv/core/process_identity.hpp), for every
// kind of owner alike.
//
//   execution_lock_for      the one-permit lock of an agent's thread in a
//                           project of a store, shared by every orchestrator
//                           of this process: one task at a time per thread.
//   project_lock_for        the lock every orchestrator of a project in this
//                           process shares.
//
// Both registries key on the store root's canonical path, so two spellings of
// one root (a link, "a/../a") give the same lock. They hold their locks
// weakly: a lock goes with its last holder and its entry is swept at the next
// insertion. A root that cannot be resolved is the store error Io.
//
//   auto lock = QIV_TRY(execution_lock_for(store.root(), project, agent, "default"));
//   if (auto permit = lock->try_acquire()) { /* run */ }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kOwnershipLog = "qiv_orchestrate::orchestrator::ownership";

// The key of the thread a task runs in: "default" or "thread/<id>".
[[nodiscard]] std::expected<std::shared_ptr<Semaphore>, OrchError> execution_lock_for(
    const std::filesystem::path& store_root, std::string_view project, std::string_view agent,
    std::string_view thread_key);

struct ProjectLock {
  std::mutex mutex;
};

[[nodiscard]] std::expected<std::shared_ptr<ProjectLock>, OrchError> project_lock_for(
    const std::filesystem::path& store_root, std::string_view project);

}  // namespace qiv::orchestrate
